/*
 * Keeps the app's token status, the verified app record, the signed-in person and five lookup
 * lists, and fills them from the cloud through the API client. Each request's reply blocks parse a
 * record from a keyed field of the reply and update the state under mutex_. They then call the
 * caller's block and post a notification. All blocks run with the mutex released. Most requests
 * capture only a weak pointer to the manager, so a reply that arrives after the manager is gone is
 * dropped. App verification compares the token's SHA-256 with the app's stored code before asking
 * the cloud. A successful credential check starts loading whichever lookup lists are not yet
 * loaded.
 */
#include "beacons/api/KSAccountManager.h"

#include <algorithm>
#include <utility>

#include "beacons/api/KSApiClient.h"
#include "beacons/api/KSApiPath.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/foundation/StringHash.h"
#include "beacons/model/KSApp.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconLoudness.h"
#include "beacons/model/KSBeaconMode.h"
#include "beacons/model/KSPerson.h"
#include "beacons/model/KSPlatformType.h"
#include "beacons/model/KSSiteAccessType.h"
#include "beacons/model/KSTargetSpeed.h"
#include "beacons/storage/KSUserDefaultsManager.h"
#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/core/AsciiText.h"

namespace velmora::kestrine {

namespace {

constexpr std::string_view kLog = "account";

// Missing codes and codes of a different length never match. Otherwise the letters are compared
// without regard to ASCII case, so a digest stored in upper case still matches the one computed
// here; the tests store such an upper-case digest.
bool sameCode(const std::optional<std::string>& code, const std::string& digest) {
  if (!code || code->size() != digest.size()) return false;
  return platform::equalsIgnoringAsciiCase(*code, digest);
}

// Reads the HTTP status that KSApiClientEnrichedError adds to an error. It gives nothing for an
// error that was not enriched with a reply, and nothing compared with 401 is false.
std::optional<std::int64_t> statusOf(const platform::Error& error) {
  auto it = error.userInfo.find(KSNetworkingTaskResponseStatusCodeKey);
  return it == error.userInfo.end() ? std::nullopt : it->second.toInt64();
}

// The notification object is a copy of the error held in a shared pointer, because observers
// receive only an untyped shared pointer.
std::shared_ptr<void> errorObject(const platform::Error& error) { return std::make_shared<platform::Error>(error); }

// The record under `key` of a reply; nullptr with the import's own error otherwise (a reply
// without the key is a nil input to the import).
template <class T>
std::shared_ptr<T> recordUnder(const platform::Value& reply, std::string_view key, platform::Error& error) {
  // The import reports its failure through the error pointer, and callers read that error only
  // when nullptr comes back.
  return T::initWithDictionary(reply[key], &error);
}

}  // namespace

// The private Token keeps outside code from calling this constructor directly, so every manager
// comes from create() as a shared_ptr. The reply blocks rely on that: weak_from_this is empty for
// an object that no shared_ptr owns, and every reply would then be dropped.
KSAccountManager::KSAccountManager(Token, std::shared_ptr<KSApiClient> client,
                                   std::shared_ptr<KSUserDefaultsManager> defaults,
                                   std::shared_ptr<platform::NotificationCenter> center)
    : client_(std::move(client)), defaults_(std::move(defaults)), ownedCenter_(std::move(center)) {
  // A center passed in is used and kept alive by ownedCenter_; without one, posts go to the
  // process's default center.
  center_ = ownedCenter_ ? ownedCenter_.get() : &platform::NotificationCenter::defaultCenter();
}

std::shared_ptr<KSAccountManager> KSAccountManager::create(std::shared_ptr<KSApiClient> client,
                                                           std::shared_ptr<KSUserDefaultsManager> defaults,
                                                           std::shared_ptr<platform::NotificationCenter> center) {
  return std::make_shared<KSAccountManager>(Token{}, std::move(client), std::move(defaults), std::move(center));
}

std::shared_ptr<KSAccountManager> KSAccountManager::sharedManager() {
  auto provider = KSInstanceProvider::sharedProvider();
  // The provider holds the manager under kSingletonName. Its factory builds the manager on the
  // shared API client, the provider's user defaults manager and the platform's notification
  // center.
  return provider->singleton<KSAccountManager>(kSingletonName, [](KSInstanceProvider& p) {
    return KSAccountManager::create(KSApiClient::sharedApiClient(), KSUserDefaultsManager::sharedManager(p),
                                    p.platform().notificationCenter);
  });
}

// Wall time comes from the clock of the client's scheduler, so a scheduler with a test clock
// decides the verified time. The tests compare it with world.now().
platform::Date KSAccountManager::now() const { return client_->scheduler()->clock()->now(); }

void KSAccountManager::post(std::string_view name, std::shared_ptr<void> object) {
  center_->post(std::string(name), std::move(object));
}

// Each generated getter returns a copy taken under the mutex, and each setter moves the new text
// in under it.
#define KS_ACCOUNT_TEXT(name, field, Setter)    \
  std::string KSAccountManager::name() const {  \
    std::lock_guard lock(mutex_);               \
    return field;                               \
  }                                             \
  void KSAccountManager::Setter(std::string v) { \
    std::lock_guard lock(mutex_);               \
    field = std::move(v);                       \
  }
KS_ACCOUNT_TEXT(appToken, appToken_, setAppToken)
KS_ACCOUNT_TEXT(userName, userName_, setUserName)
KS_ACCOUNT_TEXT(password, password_, setPassword)
#undef KS_ACCOUNT_TEXT

int KSAccountManager::appTokenStatus() {
  std::lock_guard lock(mutex_);
  return appTokenStatus_;
}

// Creates the empty app lazily under the lock, so callers never get nullptr. Later verifications
// fill this same object in place, so a pointer fetched earlier sees the update.
std::shared_ptr<KSApp> KSAccountManager::verifiedApp() {
  std::lock_guard lock(mutex_);
  if (!verifiedApp_) verifiedApp_ = std::make_shared<KSApp>();
  return verifiedApp_;
}

std::shared_ptr<KSPerson> KSAccountManager::loggedInPerson() const {
  std::lock_guard lock(mutex_);
  return loggedInPerson_;
}

void KSAccountManager::verifyAppWithToken(const std::string& token, std::function<void(App)> success,
                                          std::function<void(platform::Error)> failure) {
  // With either block empty, nothing is sent and neither block is called.
  if (!platform::precondition(success != nullptr, "success") || !platform::precondition(failure != nullptr, "failure")) {
    return;
  }
  // The one digest serves twice: it is compared with the current code now, and it is stored as the
  // new code when the reply succeeds.
  const std::string digest = string_hash::SHA256(token);
  auto app = verifiedApp();
  {
    std::lock_guard lock(mutex_);
    // The status is set before any request. A fresh manager's app has no code, so it reads
    // Unverified while the request runs. If the in-memory app already carries this token's digest,
    // the status reads Verified straight away.
    appTokenStatus_ = sameCode(app->verificationCode(), digest) ? KSAppTokenStatusVerified : KSAppTokenStatusUnverified;
  }
  // A weak capture means a pending request does not keep the manager alive.
  std::weak_ptr<KSAccountManager> weak = weak_from_this();
  client_->GET(
      KSApiPath("/apps/%@", {token}), platform::Value(),
      [weak, digest, success, failure](const KSApiClient::Task&, const platform::Value& reply) {
        auto self = weak.lock();
        if (!self) return;
        platform::Error error;
        // When the reply lacks "app", the status set before the request stays, and the import's
        // error goes to the block and the notification.
        auto parsed = recordUnder<KSApp>(reply, "app", error);
        if (!parsed) {
          failure(error);
          self->post(KSAccountManagerDidFailVerifyAppNotification, errorObject(error));
          return;
        }
        // The parsed properties go into the shared app object rather than replacing it. The
        // token's digest becomes its code, so a later restore or verify with the same token
        // matches.
        auto app = self->verifiedApp();
        app->copyApiPropertiesFromApp(*parsed);
        app->setVerificationCode(digest);
        app->markVerified(self->now(), self->client_->scheduler()->clock()->uptimeNow());
        {
          std::lock_guard lock(self->mutex_);
          self->appTokenStatus_ = KSAppTokenStatusVerified;
        }
        // Without a defaults manager the app is verified only in memory.
        if (self->defaults_) self->defaults_->storeApp(app);
        // The caller's block runs before observers hear of the verification.
        success(app);
        self->post(KSAccountManagerDidVerifyAppNotification, app);
      },
      [weak, failure](const KSApiClient::Task&, const platform::Error& error) {
        auto self = weak.lock();
        if (!self) return;
        // Only a 401 status changes the status and clears the stored app. A 500, or an error
        // without a status, leaves whatever the status was set to before the request.
        if (statusOf(error) == 401) {
          {
            std::lock_guard lock(self->mutex_);
            self->appTokenStatus_ = KSAppTokenStatusInvalid;
          }
          if (self->defaults_) self->defaults_->storeApp(nullptr);
        }
        failure(error);
        self->post(KSAccountManagerDidFailVerifyAppNotification, errorObject(error));
      });
}

// An empty token returns at once and leaves the stored app in place.
void KSAccountManager::attemptAppRestoreAndVerifyWithToken(const std::string& token) {
  if (token.empty()) return;
  auto cached = defaults_ ? defaults_->loadCachedApp() : nullptr;
  // A stored app whose code matches the token's digest is trusted without a request. Its
  // properties go into the in-memory app, the status becomes Verified and the notification is
  // posted on the caller's thread.
  if (cached && sameCode(cached->verificationCode(), string_hash::SHA256(token))) {
    auto app = verifiedApp();
    app->copyApiPropertiesFromApp(*cached);
    {
      std::lock_guard lock(mutex_);
      appTokenStatus_ = KSAppTokenStatusVerified;
    }
    post(KSAccountManagerDidVerifyAppNotification, app);
    return;
  }
  // No stored app, or one stored for another token: the stored app is removed. The status is left
  // as it was and nothing is posted.
  if (defaults_) defaults_->storeApp(nullptr);
}

void KSAccountManager::verifyCredentialsWithSuccess(std::function<void(std::shared_ptr<KSPerson>)> success,
                                                    Failure failure) {
  if (!platform::precondition(success != nullptr, "success") || !platform::precondition(failure != nullptr, "failure")) {
    return;
  }
  std::weak_ptr<KSAccountManager> weak = weak_from_this();
  client_->GET(
      "/account/verifycredentials", platform::Value(),
      [weak, success, failure](const KSApiClient::Task&, const platform::Value& reply) {
        auto self = weak.lock();
        if (!self) return;
        platform::Error error;
        // The person comes from the reply's "user" field.
        auto person = recordUnder<KSPerson>(reply, "user", error);
        if (!person) {
          failure(error);
          self->post(KSAccountManagerDidFailLogInNotification, errorObject(error));
          return;
        }
        {
          std::lock_guard lock(self->mutex_);
          self->loggedInPerson_ = person;
        }
        // The person is stored before the lists are requested. The lists load in the background,
        // and lists already loaded are answered from memory without a request.
        self->reloadLookupModels();
        success(person);
        self->post(KSAccountManagerDidLogInPersonNotification, person);
      },
      [weak, failure](const KSApiClient::Task&, const platform::Error& error) {
        auto self = weak.lock();
        if (!self) return;
        // A failed check leaves any person signed in earlier in place.
        failure(error);
        self->post(KSAccountManagerDidFailLogInNotification, errorObject(error));
      });
}

// Only the person and the client's Authorization header are cleared. The app status, the verified
// app and the loaded lists stay, and the notification carries no object.
void KSAccountManager::logOff() {
  {
    std::lock_guard lock(mutex_);
    loggedInPerson_ = nullptr;
  }
  client_->clearAuthorizationHeader();
  post(KSAccountManagerDidLogOffNotification, nullptr);
}

// slot is a pointer to one of the five list members, so one body serves all of them. A list that
// is already loaded is answered on the caller's thread without a request.
template <class T>
void KSAccountManager::getList(std::optional<List<T>> KSAccountManager::*slot, std::string_view path,
                               std::string_view key, ListSuccess<T> success, Failure failure) {
  std::optional<List<T>> loaded;
  {
    std::lock_guard lock(mutex_);
    loaded = this->*slot;
  }
  if (loaded) {
    if (success) success(loaded);
    return;
  }
  std::weak_ptr<KSAccountManager> weak = weak_from_this();
  client_->GET(
      path, platform::Value(),
      [weak, slot, key = std::string(key), success](const KSApiClient::Task&, const platform::Value& reply) {
        auto self = weak.lock();
        if (!self) return;
        // The models come from the reply's key field. A missing or unreadable field yields
        // nothing, which leaves the slot untouched.
        auto models = T::arrayOfModelsFromDictionaries(reply[key]);
        std::optional<List<T>> stored;
        {
          std::lock_guard lock(self->mutex_);
          // Only a readable reply writes the slot, so an unreadable reply never erases a list
          // stored earlier.
          if (models) (*self).*slot = std::move(*models);
          // The block gets the slot's contents read back under the lock, not the fresh parse. It
          // therefore gets nothing when the slot is still empty.
          stored = (*self).*slot;
        }
        if (!stored) platform::Log::warning(kLog, "the reply holds no readable \"{}\" list", key);
        if (success) success(stored);
      },
      [failure](const KSApiClient::Task&, const platform::Error& error) {
        if (failure) failure(error);
      });
}

void KSAccountManager::getPlatformTypesWithSuccess(ListSuccess<KSPlatformType> success,
                                                   Failure failure) {
  // Paths without a leading slash are resolved against the client's base URL; the tests see this
  // one requested as /api/platformtypes.
  getList(&KSAccountManager::platformTypes_, "platformtypes", "platformTypes", std::move(success), std::move(failure));
}
void KSAccountManager::getBeaconLoudnessesWithSuccess(ListSuccess<KSBeaconLoudness> success,
                                                      Failure failure) {
  getList(&KSAccountManager::beaconLoudnesses_, "beaconloudnesses", "beaconLoudnesses", std::move(success),
          std::move(failure));
}
void KSAccountManager::getTargetSpeedsWithSuccess(ListSuccess<KSTargetSpeed> success,
                                                  Failure failure) {
  getList(&KSAccountManager::targetSpeeds_, "targetspeeds", "targetSpeeds", std::move(success), std::move(failure));
}
void KSAccountManager::getBeaconModesWithSuccess(ListSuccess<KSBeaconMode> success,
                                                 Failure failure) {
  getList(&KSAccountManager::beaconModes_, "beaconmodes", "beaconModes", std::move(success), std::move(failure));
}

void KSAccountManager::getSiteAccessTypesWithSuccess(ListSuccess<KSSiteAccessType> success,
                                                     Failure failure) {
  getList(&KSAccountManager::siteAccessTypes_, "siteaccesstypes", "siteAccessTypes", std::move(success),
          std::move(failure));
}

// With empty blocks this only fills the lists not yet loaded. Their requests run side by side, and
// their replies may come in any order.
void KSAccountManager::reloadLookupModels() {
  getPlatformTypesWithSuccess(nullptr, nullptr);
  getBeaconLoudnessesWithSuccess(nullptr, nullptr);
  getTargetSpeedsWithSuccess(nullptr, nullptr);
  getSiteAccessTypesWithSuccess(nullptr, nullptr);
  getBeaconModesWithSuccess(nullptr, nullptr);
}

// Each generated getter returns a copy of the list's optional, taken under the mutex, so it is
// empty until a readable reply arrives.
#define KS_ACCOUNT_LIST(Type, name, field)                         \
  std::optional<Type> KSAccountManager::name() const {             \
    std::lock_guard lock(mutex_);                                  \
    return field;                                                  \
  }
KS_ACCOUNT_LIST(KSAccountManager::List<KSPlatformType>, platformTypes, platformTypes_)
KS_ACCOUNT_LIST(KSAccountManager::List<KSBeaconLoudness>, beaconLoudnesses, beaconLoudnesses_)
KS_ACCOUNT_LIST(KSAccountManager::List<KSTargetSpeed>, targetSpeeds, targetSpeeds_)
KS_ACCOUNT_LIST(KSAccountManager::List<KSSiteAccessType>, siteAccessTypes, siteAccessTypes_)
KS_ACCOUNT_LIST(KSAccountManager::List<KSBeaconMode>, beaconModes, beaconModes_)
#undef KS_ACCOUNT_LIST

void KSAccountManager::getBeaconWithBeaconID(const std::string& beaconID, std::int64_t version,
                                             std::function<void(std::shared_ptr<KSBeacon>)> success, Failure failure) {
  if (!platform::precondition(success != nullptr, "success") || !platform::precondition(failure != nullptr, "failure")) {
    return;
  }
  // The version is sent as the "version" query parameter in text form, so a version of 12 becomes
  // "12". The blocks capture no manager, so the reply is delivered even after the manager is gone.
  client_->GET(
      KSApiPath("beacons/%@", {beaconID}), platform::Value::makeDict({{"version", std::to_string(version)}}),
      [success, failure](const KSApiClient::Task&, const platform::Value& reply) {
        platform::Error error;
        auto beacon = recordUnder<KSBeacon>(reply, "beacon", error);
        if (beacon) {
          success(beacon);
        } else {
          failure(error);
        }
      },
      [failure](const KSApiClient::Task&, const platform::Error& error) { failure(error); });
}

}  // namespace velmora::kestrine
