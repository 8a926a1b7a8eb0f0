// Desktop notifications through the session bus's notification service
// (org.freedesktop.Notifications.Notify), every property but the title and the body
// left to the service.
#pragma once

#include <string_view>

namespace tarlume {

inline constexpr std::string_view kNotificationsName = "org.freedesktop.Notifications";
inline constexpr std::string_view kNotificationsPath = "/org/freedesktop/Notifications";

// Asks the service to show `title` and `body` under the product's name; the call is
// made from the main thread without waiting, and its outcome (no bus, no service, a
// refusal) is ignored. Fails: never. Thread: any.
void notify(std::string_view title, std::string_view body);

}  // namespace tarlume
