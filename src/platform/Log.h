#pragma once
#include <cstdint>
#include <string>

namespace kavro {

// Levels as the host sees them (KAVRO_LOG_*).
enum LogLevel : int32_t { kLogError = 0, kLogWarning = 1, kLogInfo = 2, kLogDebug = 3 };

using LogSinkFn = void (*)(int32_t level, uint32_t handle, const char* message, void* context);

// True when a message of this level would reach the host: lets callers skip building text that
// nobody reads. Lock-free.
bool LogWanted(int32_t level);

// Queues one message for the host. Never blocks on the host and never calls it: a library
// thread delivers the queue, so this is safe on real-time paths. Dropped when no sink wants the
// level; when the queue is full the newest messages are dropped and counted.
void LogMessage(int32_t level, uint32_t handle, std::string text);
void LogFormat(int32_t level, uint32_t handle, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Installs the host's sink (nullptr: none). Once it returns, the previous sink is no longer
// running and will not be called again, except when it is called from inside that sink.
// Returns false when the delivery thread cannot be started.
bool SetLogSink(int32_t maxLevel, LogSinkFn sink, void* context);

// strerror's text in the calling thread's own buffer, starting with a small letter, so that it
// reads well inside a reason line ("connect 10.1.2.3:554: connection refused").
std::string ErrorText(int error);

// For tests: waits until every message queued before the call was handed to the sink.
bool FlushLog(uint32_t timeoutMs);

}  // namespace kavro
