/*
 * Ties an nghttp2 client session to the relay's connection and stream state. As bytes are fed in,
 * on_header collects the status, on_frame judges the finished header block, on_data buffers the
 * body and on_close settles the outcome; the last three wake waiting coroutines. On the way out,
 * nghttp2 pulls stream bytes from read_outgoing. The session's user pointer is the ConnectionCore,
 * through which the callbacks find streams by id.
 */
#include <charconv>
#include <cstring>

#include "relay_core.hpp"

namespace qv::browser_relay::detail {
namespace {

ConnectionCore& of(void* user) {
  return *static_cast<ConnectionCore*>(user);
}

// Gives null for stream 0, for an id already closed and for a stream nobody holds any more, so
// callers must test the result.
std::shared_ptr<StreamCore> stream_of(void* user, std::int32_t id) {
  auto& streams = of(user).streams;
  const auto found = streams.find(id);
  return found == streams.end() ? nullptr : found->second.lock();
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
              std::uint8_t, void* user) {
  const auto stream = stream_of(user, frame->hd.stream_id);
  if (!stream) return 0;
  // RFC 9113 counts each field as its name, its value and 32 octets.
  stream->header_bytes += name_size + value_size + 32;
  // A ":status" of "200" counts 7 + 3 + 32 = 42 towards the 65536. The total runs on over interim
  // answers and trailers. The code returned here resets this stream and leaves the session
  // running, and on_close keeps the error set here.
  if (stream->header_bytes > kMaxHeaderList) {
    stream->error = "The exit's response headers are too large.";
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  const std::string_view field(reinterpret_cast<const char*>(name), name_size);
  if (field == ":status" && !stream->opened) {
    const char* text = reinterpret_cast<const char*>(value);
    int status = 0;
    const auto parsed = std::from_chars(text, text + value_size, status);
    if (parsed.ec == std::errc() && parsed.ptr == text + value_size) stream->status = status;
  }
  return 0;
}

int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    of(user).goaway = true;
    return 0;
  }
  const auto stream = stream_of(user, frame->hd.stream_id);
  if (!stream) return 0;
  // nghttp2 calls this after on_header has seen the block's fields: 200 opens the stream, 103
  // leaves it waiting, and 407 sets the error that open_here returns.
  if (frame->hd.type == NGHTTP2_HEADERS && !stream->opened) {
    if (stream->status >= 200 && stream->status < 300) {
      stream->opened = true;
    } else if (stream->status >= 100 && stream->status < 200) {
      stream->status = 0;  // an interim answer: the final one follows
    } else if (stream->error.empty()) {
      stream->error = "The exit refused the connection (" + std::to_string(stream->status) + ").";
    }
    stream->open_event.notify();
  }
  // on_data has already run for a DATA frame's bytes, so `received` is complete when the end is
  // marked.
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    stream->received_end = true;
    stream->read_event.notify();
  }
  return 0;
}

int on_data(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
            std::size_t size, void* user) {
  const auto stream = stream_of(user, id);
  if (!stream || !stream->opened) {
    // Nobody reads these: give them back at once.
    nghttp2_session_consume(session, id, size);
    return 0;
  }
  // The taken prefix goes once it is half the buffer or more: the buffer stays within twice
  // the unread bytes (the stream's window), however long a slow reader reads.
  if (stream->read_at > 0 && stream->read_at * 2 >= stream->received.size()) {
    // With 600 of 1000 bytes taken, 1200 >= 1000 and the other 400 move to the front; with 400
    // taken, 800 < 1000 and nothing moves.
    stream->received.erase(0, stream->read_at);
    stream->read_at = 0;
  }
  stream->received.append(reinterpret_cast<const char*>(data), size);
  stream->unconsumed += size;
  stream->read_event.notify();
  return 0;
}

int on_close(nghttp2_session* session, std::int32_t id, std::uint32_t code, void* user) {
  auto& streams = of(user).streams;
  const auto found = streams.find(id);
  if (found == streams.end()) return 0;
  const std::shared_ptr<StreamCore> stream = found->second.lock();
  // This must come before close_when_idle, which tests whether the map is empty.
  streams.erase(found);
  if (!stream) {
    of(user).close_when_idle();
    return 0;
  }
  stream->closed = true;
  if (stream->unconsumed > 0) {
    // The stream's own window ends with it, so only the connection's share is given back. The
    // bytes stay in `received` for the reader, and the zero keeps its later consume calls from
    // returning them again.
    nghttp2_session_consume_connection(session, stream->unconsumed);
    stream->unconsumed = 0;
  }
  // An error set earlier stands, as it says more than the reset code. A stream that was opened and
  // closes with NO_ERROR keeps `error` empty.
  if (stream->error.empty() && code == NGHTTP2_REFUSED_STREAM) {
    stream->error = "The exit refused the stream.";
  } else if (stream->error.empty() && code != NGHTTP2_NO_ERROR) {
    stream->error = "The exit reset the stream (code " + std::to_string(code) + ").";
  } else if (stream->error.empty() && !stream->opened) {
    stream->error = "The exit ended the stream unanswered.";
  }
  stream->wake_all();
  of(user).close_when_idle();
  return 0;
}

int on_frame_sent(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
    of(user).protocol_error = frame->goaway.error_code;
  }
  return 0;
}

ssize_t read_outgoing(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                      std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto& stream = *static_cast<StreamCore*>(source->ptr);
  const std::size_t left = stream.sending.size() - stream.send_at;
  if (left == 0) {
    if (!stream.end_wanted) return NGHTTP2_ERR_DEFERRED;
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  // For 20000 bytes and a length of 16384, the first call gives 16384 and the second 3616, which
  // empties the buffer and wakes write_here.
  const std::size_t count = std::min(length, left);
  std::memcpy(buffer, stream.sending.data() + stream.send_at, count);
  stream.send_at += count;
  if (stream.send_at == stream.sending.size()) {
    stream.sending.clear();
    stream.send_at = 0;
    stream.write_event.notify();
  }
  return static_cast<ssize_t>(count);
}

}  // namespace

// The source is a plain pointer and holds no share in the stream's ownership.
nghttp2_data_provider outgoing_provider(StreamCore& stream) {
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = read_outgoing;
  return provider;
}

nghttp2_session* make_client_session(ConnectionCore& core, const RelayWindows& windows) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return nullptr;
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_sent);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return nullptr;
  }
  // Received bytes go back to the windows only once the reader has taken them.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_max_settings(option, 32);
  nghttp2_session* session = nullptr;
  const int made = nghttp2_session_client_new2(&session, callbacks, &core, option);
  // The session has its own copy of the callbacks and options, so both can go whether or not it
  // was made.
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) return nullptr;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderList)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(windows.stream)},
  };
  // The SETTINGS window covers single streams; the connection's is set separately, as stream 0.
  // With the default RelayWindows it grows from 65535 to 16777216. Both are merely queued here and
  // leave with the first kick.
  if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, windows.connection) !=
          0) {
    nghttp2_session_del(session);
    return nullptr;
  }
  return session;
}

}  // namespace qv::browser_relay::detail
