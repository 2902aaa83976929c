// The recorder's watch on the accelerometers: every 3-D accelerometer gets its data sink, arrivals
// and departures are followed, and every report becomes an "accel" line.
#pragma once
#include <windows.h>

// Starts the watch; the calling thread must be in the multithreaded apartment. Writes what it
// finds at the start: a comment when there is no Sensor API, "sensor,leave" when no accelerometer
// is there. The enumeration runs on a thread of its own that is waited for PLATFORM_WAIT_MS at
// most; a slower sensor stack writes those lines when it is done.
void StartRecorderSensors();
// Withdraws every sink; no report is recorded after it returns.
void StopRecorderSensors();
