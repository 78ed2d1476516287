/*
 * Reads and sets the default zone through TimeZone; a Restorer takes TimeZone::chosenDefault()
 * when made and passes it back to TimeZone::restoreChosenDefault when destroyed.
 */
#include "platform/text/DefaultTimeZone.h"

#include <optional>

#include "platform/text/TimeZone.h"

namespace velmora::platform::text {

struct DefaultTimeZone::Restorer::Saved {
  std::optional<TimeZone> chosen;  // nullopt: the process's own zone was in force
};

std::string DefaultTimeZone::identifier() { return TimeZone::current().identifier(); }

bool DefaultTimeZone::set(std::string_view identifier) {
  const auto zone = TimeZone::named(identifier);
  // An unknown identifier returns before makeDefault, so the zone in force stays as it was.
  if (!zone) return false;
  zone->makeDefault();
  return true;
}

DefaultTimeZone::Restorer::Restorer() : saved_(std::make_unique<Saved>(Saved{TimeZone::chosenDefault()})) {}

DefaultTimeZone::Restorer::~Restorer() { TimeZone::restoreChosenDefault(saved_->chosen); }

}  // namespace velmora::platform::text
