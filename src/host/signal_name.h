// Signal names and numbers as administrators write them.
#pragma once

// The number of the signal text names: a name with or without SIG in any
// case ("HUP", "SIGhup", "RTMIN+2") or a number from 1 to the highest
// real-time signal. -1 when text names no signal.
int signal_from_name(const char* text);

// The name of signal number without SIG ("SEGV", "RTMIN+2"), written into
// buffer of size bytes; null for a number that names no signal.
const char* signal_abbreviation(int number, char* buffer, unsigned size);
