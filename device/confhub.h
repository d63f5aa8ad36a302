#pragma once
// Device configuration bus, as the firmware's library offers it: key/value
// settings shared by every process of the device, change notification and a
// diagnostic log. Declarations only; the firmware's library (or our stand-in
// in platform/confhub) provides them at link time.

extern "C" {

// Called with the watched key and its new value. The value is only valid
// during the call.
typedef void (*confhub_listener)(const char* key, const char* value);

// Attach to the bus. Returns 0 on success, -1 when the bus cannot be reached.
int confhub_initial(void);

// Copies the current value of key into buffer (capacity bytes, terminator
// included) as a terminated string. Returns 0 when the key has a value,
// -1 when it has none (the buffer is left untouched then).
int confhub_get(const char* key, char* buffer, int capacity);

// Stores value under key. Returns 0 on success, -1 on failure.
int confhub_set(const char* key, const char* value);

// From now on, calls listener with the new value whenever the value of key
// changes, possibly from a thread of the library. Returns 0 or -1.
int confhub_listen(const char* key, confhub_listener listener);

// Appends one printf-style line to the device's diagnostic log.
int confhub_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Detach: no listener is called once this returns.
void confhub_release(void);
}
