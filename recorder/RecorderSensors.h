// The recorder's watch on the accelerometers: every 3-D accelerometer gets its data sink, arrivals
// and departures are followed, and every report becomes an "accel" line.
#pragma once
#include <windows.h>

// Starts the watch; the calling thread must be in the multithreaded apartment. Writes what it
// finds at the start: a comment when there is no Sensor API, "sensor,leave" when no accelerometer
// is there. The enumeration runs on a thread of its own that is waited for PLATFORM_WAIT_MS at
// most; when a slower sensor stack has found none by then, "sensor,leave" is written at the start
// all the same, and an accelerometer that it finds later arrives.
void StartRecorderSensors();
// Withdraws every sink, waiting SENSOR_STOP_WAIT_MS at most for the sensor stack; called once the
// log is closed, which takes no report after that.
void StopRecorderSensors();
