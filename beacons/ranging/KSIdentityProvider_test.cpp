/*
 * Tests the identity provider against a simulated world. Each test makes fresh registries on the
 * world's platform, sets the simulated advertising identity and user defaults, and checks what the
 * provider answers and what it leaves stored. A registry made with `restart` reopens the defaults
 * from their file, so keeping is checked by comparing a second provider's answer with the first's.
 * Further tests cover racing first requests, the registry's single provider, and where session
 * identifiers come from.
 */
#include "beacons/ranging/KSIdentityProvider.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/ranging/KSSessionManager.h"
#include "beacons/storage/KSUserDefaultsManager.h"
#include "platform/defaults/UserDefaults.h"
#include "testing/SimWorld.h"

namespace velmora::kestrine {
namespace {

using platform::app::AdvertisingIdentity;

// Written in lower case here; the expected device identifiers carry it upper-cased after the
// "idfa:" prefix, so the tests compare the platform's string form of the UUID.
const platform::Uuid kAdvertisingUuid = *platform::Uuid::parse("e2c56db5-dffb-48d2-b060-d0f5a71096e0");

class KSIdentityProviderTest : public ::testing::Test {
 protected:
  velmora::testing::SimWorld world;

  // The identity of a fresh registry on the world's platform; with `restart` the user
  // defaults are opened again from their file, as after the app was relaunched.
  std::shared_ptr<KSIdentityProvider> identity(bool restart = false) {
    auto provider = KSInstanceProvider::create(
        restart ? world.bundle(platform::UserDefaults::open(world.defaults->path())) : world.bundle());
    // Every registry is kept alive to the end of the test: the session lookup that make() installs
    // holds its registry only weakly and answers nothing once the registry is gone.
    providers_.push_back(provider);
    return KSIdentityProvider::sharedIdentityProvider(*provider);
  }

 private:
  std::vector<std::shared_ptr<KSInstanceProvider>> providers_;
};

TEST_F(KSIdentityProviderTest, InstallationIdentifierIsMadeOnceAndKept) {
  auto first = identity();
  const std::string id = first->kestrineIdentifier();
  // The installation identifier is the "ks:" prefix followed by the UUID text.
  ASSERT_EQ(id.substr(0, 3), "ks:");
  // canonical() of the suffix equals the suffix only when it is already in canonical form.
  EXPECT_EQ(platform::Uuid::canonical(id.substr(3)), id.substr(3)) << "an upper-case UUID";
  EXPECT_EQ(first->kestrineIdentifier(), id);
  // The identifier is written to the defaults as soon as it is made, not at some later save.
  EXPECT_EQ(world.defaults->stringForKey(KSUserDefaultsKestrineIdentifierKey), id);

  // A relaunched registry loads the kept identifier instead of making a new one.
  EXPECT_EQ(identity(/*restart=*/true)->kestrineIdentifier(), id);

  // Setting one replaces what is held, not what is kept.
  first->setKestrineIdentifier("ks:HELD");
  EXPECT_EQ(first->kestrineIdentifier(), "ks:HELD");
  // The restarted provider still loads the original identifier, because setKestrineIdentifier
  // never writes to the defaults.
  EXPECT_EQ(identity(/*restart=*/true)->kestrineIdentifier(), id);
}

TEST_F(KSIdentityProviderTest, DeviceIdentifierIsTheStoredOneElseTheAdvertisingForm) {
  // Each case gives the stored device identifier, the advertising identity of the simulated app
  // (manager present, tracking enabled, UUID) and which of three answers deviceIdentifier must
  // give.
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    AdvertisingIdentity advertising;
    enum { Stored, Advertising, Installation } expect;
  } cases[] = {
      {"stored beats advertising", "host-device-7", {true, true, kAdvertisingUuid}, Case::Stored},
      {"manager and tracking", std::nullopt, {true, true, kAdvertisingUuid}, Case::Advertising},
      {"empty stored counts as none", "", {true, true, kAdvertisingUuid}, Case::Advertising},
      {"tracking off", std::nullopt, {true, false, kAdvertisingUuid}, Case::Installation},
      {"no manager", std::nullopt, {false, true, kAdvertisingUuid}, Case::Installation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.app->setAdvertisingIdentity(c.advertising);
    world.defaults->setObject(KSUserDefaultsDeviceIdentifierKey, c.stored ? platform::Value(*c.stored) : platform::Value());
    // A fresh provider for each case, so nothing held from an earlier case can answer; the app and
    // the defaults are the world's and are shared.
    auto provider = identity();
    // The installation case is read from the provider itself, since that identifier is random.
    const std::string expected = c.expect == Case::Stored        ? *c.stored
                                 : c.expect == Case::Advertising ? "idfa:E2C56DB5-DFFB-48D2-B060-D0F5A71096E0"
                                                                 : provider->kestrineIdentifier();
    EXPECT_EQ(provider->deviceIdentifier(), expected);
    EXPECT_EQ(provider->advertisingTrackingEnabled(), c.advertising.managerPresent && c.advertising.trackingEnabled);
    EXPECT_EQ(provider->deviceHasASIdentifierManager(), c.advertising.managerPresent);
    // identifierFromASIdentifierManager ignores both flags, so it gives the prefixed UUID in every
    // case, even without tracking or a manager.
    EXPECT_EQ(provider->identifierFromASIdentifierManager(), "idfa:E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");
  }
}

// The advertising form is read anew at every call; a set identifier is kept across a
// restart, and clearing it removes the key.
TEST_F(KSIdentityProviderTest, SetDeviceIdentifierKeepsItAndNilRemovesIt) {
  auto provider = identity();
  world.app->setAdvertisingIdentity({true, true, kAdvertisingUuid});
  EXPECT_EQ(provider->deviceIdentifier(), "idfa:E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");
  world.app->setAdvertisingIdentity({true, false, kAdvertisingUuid});
  EXPECT_EQ(provider->deviceIdentifier(), provider->kestrineIdentifier());
  // The fallback answers only load the device key and never write it.
  EXPECT_TRUE(world.defaults->objectForKey(KSUserDefaultsDeviceIdentifierKey).isAbsent());

  provider->setDeviceIdentifier("customer-42");
  EXPECT_EQ(provider->deviceIdentifier(), "customer-42");
  // setDeviceIdentifier stores through the defaults, so a relaunched registry loads the same
  // value.
  EXPECT_EQ(identity(/*restart=*/true)->deviceIdentifier(), "customer-42");

  // It goes into every posted event and visit as JSON text, and into the user defaults: text
  // that is not UTF-8 is repaired (each ill-formed sequence becomes U+FFFD), and kept so.
  provider->setDeviceIdentifier("caf\xe9 \xf0\x9f\x9a");
  EXPECT_EQ(provider->deviceIdentifier(), "caf\xef\xbf\xbd \xef\xbf\xbd");
  EXPECT_EQ(identity(/*restart=*/true)->deviceIdentifier(), "caf\xef\xbf\xbd \xef\xbf\xbd");

  provider->setDeviceIdentifier(std::nullopt);
  // With the identifier cleared and tracking off since the second identity change, the answer
  // falls back to the installation identifier.
  EXPECT_EQ(provider->deviceIdentifier(), provider->kestrineIdentifier());
  auto reopened = platform::UserDefaults::open(world.defaults->path());
  EXPECT_TRUE(reopened->objectForKey(KSUserDefaultsDeviceIdentifierKey).isAbsent());
  // Clearing the device key leaves the separate installation identifier key in place.
  EXPECT_TRUE(reopened->stringForKey(KSUserDefaultsKestrineIdentifierKey));
}

// First requests racing on several threads make one installation identifier.
TEST_F(KSIdentityProviderTest, RacingFirstRequestsMakeOneIdentifier) {
  auto provider = identity();
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    // Odd threads ask for the installation identifier directly; even ones reach it through
    // deviceIdentifier's fallback. Each thread writes only its own slot, and the vector is sized
    // before any thread starts, so it never reallocates.
    threads.emplace_back([&, t] { seen[t] = t % 2 ? provider->kestrineIdentifier() : provider->deviceIdentifier(); });
  }
  for (auto& th : threads) th.join();
  for (const auto& id : seen) EXPECT_EQ(id, seen[0]);
  // The one identifier every thread saw is also the one that was kept.
  EXPECT_EQ(identity(/*restart=*/true)->kestrineIdentifier(), seen[0]);
}

TEST_F(KSIdentityProviderTest, RegistryKeepsOneProviderOnItsOwnDefaults) {
  auto provider = KSInstanceProvider::create(world.bundle());
  // With the maker installed, the provider can be made by name alone, and the typed accessor must
  // then give that same object.
  KSIdentityProvider::installMaker(*provider);
  auto byName = provider->singletonNamed(KSIdentityProvider::kSingletonName);
  KSInstanceProvider::setSharedProvider(provider);
  auto shared = KSIdentityProvider::sharedIdentityProvider();
  // Compared as untyped pointers, the form in which singletonNamed returns the object.
  EXPECT_EQ(std::static_pointer_cast<void>(shared), byName);
  EXPECT_EQ(KSIdentityProvider::sharedIdentityProvider(), shared);
  // It stores through the registry's user-defaults manager.
  EXPECT_EQ(KSUserDefaultsManager::sharedManager()->loadKestrineIdentifier(), shared->kestrineIdentifier());
  // The shared registry is cleared so later tests do not find this one.
  KSInstanceProvider::setSharedProvider(nullptr);
}

TEST_F(KSIdentityProviderTest, SessionIdentifierComesFromTheSessionSource) {
  // A session source whose answer the test sets directly.
  struct Sessions final : KSSessionIdentifierSource {
    std::optional<std::string> current;
    std::optional<std::string> currentSessionIdentifier() override { return current; }
  };
  auto provider = identity();
  EXPECT_FALSE(provider->sessionIdentifier());
  auto sessions = std::make_shared<Sessions>();
  // Taken by the weak_ptr overload, which locks the source at each request.
  provider->setSessionIdentifierSource(sessions);
  EXPECT_FALSE(provider->sessionIdentifier());
  sessions->current = "S-1";
  EXPECT_EQ(provider->sessionIdentifier(), "S-1");
  sessions.reset();
  EXPECT_FALSE(provider->sessionIdentifier()) << "the source is held weakly";
}

TEST_F(KSIdentityProviderTest, TheRegistrysProviderAnswersItsSessionManagersSession) {
  auto registry = KSInstanceProvider::create(world.bundle());
  auto identity = KSIdentityProvider::sharedIdentityProvider(*registry);
  EXPECT_FALSE(identity->sessionIdentifier()) << "no session manager yet, so no session";
  // make()'s lookup checks hasSingleton first, so a request before any session manager exists does
  // not create one.
  EXPECT_FALSE(registry->hasSingleton(KSSessionManager::kSingletonName)) << "asking made none";

  auto sessions = KSSessionManager::sharedManager(*registry);
  ASSERT_NE(sessions, nullptr);
  sessions->beginSession();
  const auto current = sessions->currentSessionIdentifier();
  ASSERT_TRUE(current && !current->empty());
  EXPECT_EQ(identity->sessionIdentifier(), current);
  sessions->endCurrentSession();
  EXPECT_FALSE(identity->sessionIdentifier());
  // Lets the queued work run out before the fixture ends.
  world.runUntilIdle();
}

}  // namespace
}  // namespace velmora::kestrine
