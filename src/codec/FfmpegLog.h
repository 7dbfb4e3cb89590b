#pragma once

namespace kavro {

// FFmpeg's log handler is one for the whole process. The library puts its own in place when it is
// loaded and takes from it only the messages about contexts it registered (its decoders and converters):
// those go to the host's log callback, or nowhere. Every other message goes on to FFmpeg's
// default handler, so a host that uses FFmpeg itself still sees its own messages as before.
void InstallFfmpegLogRouting();

// Marks an FFmpeg object (anything whose first member is its AVClass pointer) as the library's.
void RegisterFfmpegContext(const void* context);
void UnregisterFfmpegContext(const void* context);

}  // namespace kavro
