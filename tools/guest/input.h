#pragma once
// --input-log: every event that the guest kernel's input layer delivers on
// /dev/input/event*, printed on standard output as an evtest line behind the
// device's node name ("event1: Event: time ..."). Devices that appear later
// (the PS/2 mouse is probed after the agent starts) are picked up within a
// second.

// Starts the thread that does it. False (logged) when it cannot start.
// Main thread, once.
bool guest_input_log_start();
