#pragma once

// The user's start-up programs: whether Fenbridge starts when they sign in to the computer.
// Opt-in, per user, no rights needed. The system-specific part lives in autostart_*.cpp
// (the Windows registry's Run key, an XDG autostart entry), one of them built per system.

#include <QString>

namespace fenbridge::autostart {

// The name the entry goes by (the Run key's value, the autostart file's base name).
inline constexpr auto entryName = "Fenbridge";

// False where this system has no start-up programs Fenbridge knows how to join.
bool available();
// Whether the user's start-up programs hold Fenbridge's entry.
bool isSet();
// Adds an entry that starts `program` (a full path) or removes Fenbridge's; an entry that
// is there already is pointed at `program`. On failure, false and the reason in `error`.
bool set(bool on, const QString &program, QString &error);

} // namespace fenbridge::autostart
