/*
 * Gives events a JSON mapping and builds them either from stored rows or from a dictionary of
 * stored values. Both paths use one shared filler, so they read the same attribute names. Fetch
 * and count queries for the event entity are forwarded to stored_records. copy starts from the
 * generic record copy and clears the beacon name, and a triggered event's copy goes through it for
 * its event.
 */
#include "beacons/model/KSEvent.h"

#include "beacons/model/KSStoredValues.h"
#include "platform/core/Utf8.h"

namespace velmora::kestrine {

namespace sv = stored_values;

std::optional<std::string> KSEvent::validText(std::optional<std::string> text) {
  // Absent or valid text passes through unchanged; only text that is not valid UTF-8 is replaced
  // by its toValidUtf8 form.
  if (text && !platform::isValidUtf8(*text)) text = platform::toValidUtf8(*text);
  return text;
}

const KSJSONModelClass& KSEvent::jsonClass() {
  using E = KSEvent;
  static const KSJSONModelClass& cls = KSJSONModelClass::defineImmortal<E>("KSEvent", [](auto& c) {
    // Incoming "id" lands in eventID; every other key maps to the property of the same name.
    c.keyMapper({{"id", "eventID"}});
    c.allOptional();
    c.whitelist({"eventID", "eventIdentifier", "eventName", "deviceUUID", "sessionUUID", "siteID", "beaconID",
                 "categoryID", "rssi", "accuracy", "mapID", "mapX", "mapY", "beganInBackground", "endedInBackground",
                 "customDeviceIdentifier", "beganAt", "endedAt", "value1", "value2", "value3"});
    c.text("eventID", &E::eventID, &E::setEventID);
    c.text("eventIdentifier", &E::eventIdentifier, &E::setEventIdentifier);
    c.text("eventName", &E::eventName, &E::setEventName);
    // beganAt, endedAt and lastPostedAt use date bindings; rssi, accuracy and the map coordinates
    // use number; the two background flags use scalar.
    c.date("beganAt", &E::beganAt, &E::setBeganAt);
    c.date("endedAt", &E::endedAt, &E::setEndedAt);
    c.text("deviceUUID", &E::deviceUUID, &E::setDeviceUUID);
    c.text("sessionUUID", &E::sessionUUID, &E::setSessionUUID);
    c.text("customDeviceIdentifier", &E::customDeviceIdentifier, &E::setCustomDeviceIdentifier);
    c.text("siteID", &E::siteID, &E::setSiteID);
    c.text("siteName", &E::siteName, &E::setSiteName);
    c.text("beaconID", &E::beaconID, &E::setBeaconID);
    c.text("beaconName", &E::beaconName, &E::setBeaconName);
    c.text("categoryID", &E::categoryID, &E::setCategoryID);
    c.text("categoryName", &E::categoryName, &E::setCategoryName);
    c.number("rssi", &E::rssi, &E::setRssi);
    c.number("accuracy", &E::accuracy, &E::setAccuracy);
    c.text("mapID", &E::mapID, &E::setMapID);
    c.number("mapX", &E::mapX, &E::setMapX);
    c.number("mapY", &E::mapY, &E::setMapY);
    c.text("value1", &E::value1, &E::setValue1);
    c.text("value2", &E::value2, &E::setValue2);
    c.text("value3", &E::value3, &E::setValue3);
    c.scalar("beganInBackground", &E::beganInBackground, &E::setBeganInBackground);
    c.scalar("endedInBackground", &E::endedInBackground, &E::setEndedInBackground);
    c.date("lastPostedAt", &E::lastPostedAt, &E::setLastPostedAt);
  });
  return cls;
}

namespace {

// Fills an event from a stored row's attributes, read through `value(key)`.
template <class Read>
void fillFromStored(KSEvent& event, const Read& value) {
  // Attribute names match the property names; deviceUUID is not among those read, so an event
  // built here comes back without it.
  event.setEventID(sv::text(value("eventID")));
  event.setEventIdentifier(sv::text(value("eventIdentifier")));
  event.setEventName(sv::text(value("eventName")));
  event.setCustomDeviceIdentifier(sv::text(value("customDeviceIdentifier")));
  event.setSessionUUID(sv::text(value("sessionUUID")));
  event.setSiteID(sv::text(value("siteID")));
  event.setSiteName(sv::text(value("siteName")));
  event.setBeaconID(sv::text(value("beaconID")));
  event.setBeaconName(sv::text(value("beaconName")));
  event.setCategoryID(sv::text(value("categoryID")));
  event.setCategoryName(sv::text(value("categoryName")));
  event.setBeganAt(sv::date(value("beganAt")));
  event.setEndedAt(sv::date(value("endedAt")));
  event.setRssi(sv::number(value("rssi")));
  event.setAccuracy(sv::number(value("accuracy")));
  event.setMapID(sv::text(value("mapID")));
  event.setMapX(sv::number(value("mapX")));
  event.setMapY(sv::number(value("mapY")));
  event.setBeganInBackground(sv::optionalBoolean(value("beganInBackground")));
  event.setEndedInBackground(sv::optionalBoolean(value("endedInBackground")));
  event.setValue1(sv::text(value("value1")));
  event.setValue2(sv::text(value("value2")));
  event.setValue3(sv::text(value("value3")));
  event.setLastPostedAt(sv::date(value("lastPostedAt")));
}

}  // namespace

std::shared_ptr<KSEvent> KSEvent::toEvent(const std::shared_ptr<KSStoredRow>& row) {
  auto event = std::make_shared<KSEvent>();
  // A null row yields an event with every field unset, not a null pointer.
  if (!row) return event;
  // Every attribute is read inside one performBlockAndWait call on the row, and the event is
  // returned only after that call returns.
  row->performBlockAndWait([&] {
    const KSStoredRow& r = *row;
    fillFromStored(*event, [&r](std::string_view key) { return r.valueForKey(key); });
  });
  return event;
}

std::shared_ptr<KSEvent> KSEvent::fromStoredValues(const platform::Dict& values) {
  auto event = std::make_shared<KSEvent>();
  // The reader returns references, so a missing key needs an empty Value that outlives the call; a
  // static one serves every lookup.
  static const platform::Value kAbsent;
  fillFromStored(*event, [&values](std::string_view key) -> const platform::Value& {
    auto it = values.find(key);
    return it == values.end() ? kAbsent : it->second;
  });
  return event;
}

std::shared_ptr<KSEvent> KSEvent::copy() const {
  auto event = KSJSONRecord<KSEvent>::copy();
  // Copies never carry beaconName, whatever the original held.
  event->setBeaconName(std::nullopt);
  return event;
}

void KSEvent::storedEventsWithPredicate(const std::optional<KSStorePredicate>& predicate,
                                        const std::optional<std::vector<KSSortDescriptor>>& sortDescriptors,
                                        std::function<void(const std::vector<std::shared_ptr<KSEvent>>&)> success,
                                        KSLocalStoragePort::FailureHandler failure) {
  // KSStoredRow::toEvent is passed as the converter from a stored row to an event, and the success
  // and failure handlers are moved on.
  stored_records::fetch<KSEvent>(KSEventEntityName, predicate, sortDescriptors, &KSStoredRow::toEvent, std::move(success),
                                 std::move(failure));
}

void KSEvent::numberOfEventsWithPredicate(const std::optional<KSStorePredicate>& predicate,
                                          KSLocalStoragePort::CountHandler success,
                                          KSLocalStoragePort::FailureHandler failure) {
  // The count uses the same entity name and predicate form as the fetch, with its own count
  // handler.
  stored_records::count(KSEventEntityName, predicate, std::move(success), std::move(failure));
}

std::shared_ptr<KSTriggeredEvent> KSTriggeredEvent::copy() const {
  auto out = std::make_shared<KSTriggeredEvent>();
  // The event goes through KSEvent::copy, so the copied event has no beaconName; a null event
  // stays null.
  out->event = event ? event->copy() : nullptr;
  out->firstTriggeredAt = firstTriggeredAt;
  out->lastTriggeredAt = lastTriggeredAt;
  out->triggeredCount = triggeredCount;
  out->triggerState = triggerState;
  // The filtered micro-location is cloned rather than shared, and null stays null; the times,
  // count and state above are copied by value.
  out->filteredMicroLocation = filteredMicroLocation ? filteredMicroLocation->clone() : nullptr;
  return out;
}

}  // namespace velmora::kestrine
