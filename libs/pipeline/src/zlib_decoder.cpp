// The decoder of gzip (RFC 1952, one member after another) and deflate (the zlib format,
// RFC 1950).
#include <zlib.h>

#include <algorithm>

#include "decoder.hpp"

namespace qvn::pipeline::decoding {

namespace {

// Inflates gzip or zlib-wrapped deflate into an Output that can ask for a pause. Input that is not
// yet taken at a pause is held and fed again by resume.
class ZlibDecoder final : public Decoder {
 public:
  ZlibDecoder(bool gzip, DecoderMemory& memory) : gzip_(gzip), memory_(memory) {
    stream_.zalloc = &DecoderMemory::zlib_alloc;
    stream_.zfree = &DecoderMemory::release;
    stream_.opaque = &memory;
    // 16 + MAX_WBITS makes inflate expect a gzip header and trailer, and plain MAX_WBITS expects
    // the zlib wrapper. When init fails, for example because the allocator refused, ok_ stays
    // false.
    ok_ = inflateInit2(&stream_, gzip ? 16 + MAX_WBITS : MAX_WBITS) == Z_OK;
  }
  ~ZlibDecoder() override {
    if (ok_) inflateEnd(&stream_);
  }

  DecodeStep update(std::string_view in, Output& out) override {
    if (!ok_) {
      // A failed init is reported again on every update. It counts as refused memory only if the
      // allocator says it refused.
      return memory_.refused() ? refused_memory(memory_)
                               : corrupt("could not start the zlib decoder");
    }
    return run(in, out, false);
  }

  DecodeStep resume(Output& out) override {
    const std::string held = take_held();
    // flush=true makes inflate run even when held is empty, so output it kept back at the pause is
    // drained.
    return run(held, out, true);
  }

  DecodeStep finish() override {
    if (!ended_) {
      return corrupt(std::string(gzip_ ? "gzip" : "deflate") + " stream ended early");
    }
    return std::nullopt;
  }

 private:
  // `flush`: inflate runs at least once, for the output it still holds after a pause.
  DecodeStep run(std::string_view in, Output& out, bool flush) {
    while (!in.empty() || flush) {
      flush = false;
      if (ended_ && in.empty()) break;
      if (ended_) {
        // Another gzip member may follow; anything else after the end is corrupt data.
        if (!gzip_ || static_cast<unsigned char>(in.front()) != 0x1f) {
          return corrupt(gzip_ ? "trailing data after the gzip stream"
                               : "trailing data after the deflate stream");
        }
        inflateReset(&stream_);
        ended_ = false;
      }
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      // avail_in is a uInt, so each pass offers at most 2^30 bytes and the outer loop offers the
      // rest.
      stream_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), 1u << 30));
      const std::size_t offered = stream_.avail_in;
      int rc = Z_OK;
      do {
        const std::size_t before = out.size();
        const std::size_t room = out.open();
        stream_.next_out = reinterpret_cast<Bytef*>(out.data.data() + before);
        stream_.avail_out = static_cast<uInt>(room);
        rc = inflate(&stream_, Z_NO_FLUSH);
        // settle gets the total filled size. A non-empty result asks for a pause.
        const DecodeStep handed = out.settle(before + room - stream_.avail_out);
        // Z_BUF_ERROR only means no progress was possible and is not treated as corrupt.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
          if (rc == Z_MEM_ERROR && memory_.refused()) return refused_memory(memory_);
          return corrupt(std::string(gzip_ ? "gzip" : "deflate") + " data is corrupt: " +
                         (stream_.msg ? stream_.msg : "error " + std::to_string(rc)));
        }
        if (handed) {
          // Only the bytes inflate took are dropped: if 10 were offered and avail_in is 3, 7 go
          // and the rest is held.
          in.remove_prefix(offered - stream_.avail_in);
          if (rc == Z_STREAM_END) ended_ = true;
          return hold(*handed, in);
        }
        if (rc == Z_BUF_ERROR && stream_.avail_in == 0) break;
      } while (rc != Z_STREAM_END && (stream_.avail_in > 0 || stream_.avail_out == 0));
      in.remove_prefix(offered - stream_.avail_in);
      if (rc == Z_STREAM_END) ended_ = true;
    }
    return std::nullopt;
  }

  bool gzip_;
  DecoderMemory& memory_;
  bool ok_ = false;
  bool ended_ = false;
  z_stream stream_{};
};

}  // namespace

std::unique_ptr<Decoder> make_zlib_decoder(bool gzip, DecoderMemory& memory) {
  return std::make_unique<ZlibDecoder>(gzip, memory);
}

}  // namespace qvn::pipeline::decoding
