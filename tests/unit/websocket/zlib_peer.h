#pragma once
// The far end of a WebSocket deflate stream, written on zlib directly so that tests do not check our codecs
// against themselves: raw deflate, each unit sync-flushed with its 00 00 FF FF tail stripped, one stream per
// direction kept open (context takeover).
#include <zlib.h>

#include <cstring>
#include <string>
#include <string_view>

namespace corvane::testing {

class ZlibPeer {
 public:
  explicit ZlibPeer(int level = 6) {
    deflateInit2(&def_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    inflateInit2(&inf_, -15);
  }
  ~ZlibPeer() {
    deflateEnd(&def_);
    inflateEnd(&inf_);
  }
  ZlibPeer(const ZlibPeer&) = delete;
  ZlibPeer& operator=(const ZlibPeer&) = delete;

  // Compresses one unit (a message, or one frame for deflate-frame), or a piece of one when !last.
  std::string Pack(std::string_view plain, bool last = true) {
    def_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    def_.avail_in = static_cast<uInt>(plain.size());
    std::string out;
    char buf[16384];
    do {
      def_.next_out = reinterpret_cast<Bytef*>(buf);
      def_.avail_out = sizeof buf;
      deflate(&def_, last ? Z_SYNC_FLUSH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - def_.avail_out);
    } while (def_.avail_out == 0 || def_.avail_in > 0);
    if (last && out.size() >= 4 && std::memcmp(out.data() + out.size() - 4, "\0\0\xff\xff", 4) == 0)
      out.resize(out.size() - 4);
    return out;
  }

  // Inflates one unit; false when zlib refuses it or it does not end on the sync point the tail marks.
  bool Unpack(std::string_view payload, std::string& out) {
    std::string in(payload);
    in.append("\0\0\xff\xff", 4);
    inf_.next_in = reinterpret_cast<Bytef*>(in.data());
    inf_.avail_in = static_cast<uInt>(in.size());
    char buf[16384];
    // Z_BLOCK stops at every block boundary, where data_type tells it stopped between blocks.
    do {
      inf_.next_out = reinterpret_cast<Bytef*>(buf);
      inf_.avail_out = sizeof buf;
      const int ret = inflate(&inf_, Z_BLOCK);
      out.append(buf, sizeof buf - inf_.avail_out);
      if (ret != Z_OK && !(ret == Z_BUF_ERROR && inf_.avail_in == 0)) return false;
    } while (inf_.avail_in > 0 || inf_.avail_out == 0);
    return (inf_.data_type & 128) != 0;
  }

 private:
  z_stream def_{};
  z_stream inf_{};
};

}  // namespace corvane::testing
