#pragma once

// What SingleInstance needs of the system it runs on (single_instance_win.cpp, and
// single_instance_other.cpp elsewhere).

namespace fenbridge::detail {

// Called by a later start just before it asks the running copy to come forward: lets that
// copy take the foreground, which Windows grants only to the program the user started last.
void allowComeForward();

} // namespace fenbridge::detail
