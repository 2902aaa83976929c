// The recorder's watch on the accelerometers: every 3-D accelerometer gets its data sink, arrivals
// and departures are followed, and every report becomes an "accel" line.
#pragma once
#include <windows.h>

// Starts the watch; the calling thread must be in the multithreaded apartment. Writes what it
// finds at the start: a comment when there is no Sensor API, "sensor,leave" when no accelerometer
// is there. Returns the number of accelerometers subscribed, or -1 without a Sensor API.
int StartRecorderSensors();
// Withdraws every sink; no report is recorded after it returns.
void StopRecorderSensors();
