#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http2/errors.h"

namespace corvane {

// RFC 7541 header compression. Names and values are raw octet strings throughout: nothing is decoded as text,
// and every size is counted in octets, so both ends' dynamic tables agree whatever the octets are.

enum class TkfxHPackHuffmanStrategy { h2huNever, h2huAlways, h2huIfSmaller };
enum class TkfxHPackState { hpstStartDecode, hpstDecodeLength, hpstDecodeData };
enum class TkfxHPackDecoderTaskType {
  hpttNone,
  hpttStartReadInt,
  hpttContReadInt,
  hpttStartReadString,
  hpttContReadString,
  hpttHandleFullyIndexed,
  hpttHandleNameIndexed,
  hpttHandleNoneIndexed,
  hpttHandleTableUpdate
};

// Per-entry overhead added to name and value octets when sizing a table entry (RFC 7541 4.1).
inline constexpr std::size_t kHPackEntryOverhead = 32;
inline constexpr std::size_t kHPackStaticTableLength = 61;
// Largest integer the decoder accepts (indices, string lengths, table sizes); anything larger, or an integer
// spread over more octets than this needs, is a COMPRESSION_ERROR.
inline constexpr std::uint32_t kHPackMaxInteger = 0x7FFFFFFF;
inline constexpr std::size_t kHPackDefaultTableSize = 4096;  // SETTINGS_HEADER_TABLE_SIZE default
inline constexpr std::size_t kHPackDefaultMaxStringLength = 1048576;
inline constexpr std::size_t kHPackDefaultMaxHeaderListSize = 65536;

// One step of a field representation: read an integer, read a string, or apply the field.
struct TkfxHTTP2_DecoderTask {
  TkfxHPackDecoderTaskType Type = TkfxHPackDecoderTaskType::hpttNone;
  std::int32_t IntData = 0;  // integer read: prefix width, then the value; string read: the decoded length
  std::string StringData;    // string read: the decoded octets
};

// A header field. Sensitive asks the encoder for the never-indexed form; the decoder sets it for fields that
// arrived never-indexed, so an intermediary can keep them that way (RFC 7541 6.2.3).
struct TkfxHTTP2_TableEntry {
  std::string Name;
  std::string Value;
  bool Sensitive = false;

  std::size_t NameLength() const { return Name.size(); }
  std::size_t ValueLength() const { return Value.size(); }
  std::size_t Size() const { return Name.size() + Value.size() + kHPackEntryOverhead; }
};

// The dynamic table: newest entry at position 0 (HPACK index 62).
class TkfxHTTP2_DynamicTable {
 public:
  // Evicts the oldest entries until the new one fits; an entry larger than the whole table leaves the table empty
  // and is not added (RFC 7541 4.4), which is not an error.
  void AddItem(std::string aName, std::string aValue);
  bool DeleteItem(std::size_t aIndex);                           // false when there is no entry there
  const TkfxHTTP2_TableEntry* GetItem(std::size_t Index) const;  // nullptr past the end
  // Position of the first entry equal in name and value (aIsFullMatch), else of the first equal in name, else -1.
  int GetBestMatchingIndex(const TkfxHTTP2_TableEntry& aField, bool& aIsFullMatch) const;

  std::size_t Count() const { return entries_.size(); }
  std::size_t MaxTableSize() const { return maxTableSize_; }
  void SetMaxTableSize(std::size_t value);  // evicts oldest entries down to the new size
  std::size_t UsedSize() const { return usedSize_; }
  // Counts every change (an entry added or deleted, a new size): equal counts, the same table.
  std::uint64_t Changes() const { return changes_; }

 private:
  void EvictTo(std::size_t size);

  std::deque<TkfxHTTP2_TableEntry> entries_;
  std::size_t maxTableSize_ = kHPackDefaultTableSize;
  std::size_t usedSize_ = 0;
  std::uint64_t changes_ = 0;
};

// The static table (indices 1 to 61) and the dynamic table (62 and up) as one index space.
class TkfxHTTP2_HeaderTable {
 public:
  void AddItem(std::string aName, std::string aValue) { dynamic_.AddItem(std::move(aName), std::move(aValue)); }
  // Index 0 raises "Header cannot be found by index."; an index past both tables gives nullptr.
  const TkfxHTTP2_TableEntry* GetItem(std::size_t Index) const;
  // Preference: static full match, dynamic full match, static name match, dynamic name match; -1 when none.
  int GetBestMatchingIndex(const TkfxHTTP2_TableEntry& aField, bool& aIsFullMatch) const;

  std::size_t DynamicTableLength() const { return dynamic_.Count(); }
  std::size_t MaxDynamicTableSize() const { return dynamic_.MaxTableSize(); }
  void SetMaxDynamicTableSize(std::size_t value) { dynamic_.SetMaxTableSize(value); }
  std::size_t UsedDynamicTableSize() const { return dynamic_.UsedSize(); }
  const TkfxHTTP2_DynamicTable& DynamicTable() const { return dynamic_; }

  static const TkfxHTTP2_TableEntry& StaticEntry(std::size_t index);  // 1 to 61

 private:
  TkfxHTTP2_DynamicTable dynamic_;
};

// HPACK encoder and decoder, sans I/O. An HTTP/2 connection uses one instance per direction: the decoding one
// for received header blocks, the encoding one for those it sends, each keeping its own dynamic table.
//
// Decoding is resumable at any octet: BeginHeaderBlock, then DecodeFragment with each piece of the block as it
// arrives (HEADERS, then CONTINUATION payloads), then EndHeaderBlock. Any split gives the same fields. Every
// decoding fault raises TkfxHTTP2Exception (COMPRESSION_ERROR, GOAWAY, stream 0); the decoding context is lost
// then, so the instance refuses further decoding with the same error and the connection must end.
//
// Memory a peer can make the decoder take is bounded by DynamicTableSizeLimit (the table), MaxStringLength (one
// literal, on the wire and decoded) and MaxHeaderListSize (the fields of one block, counted as in RFC 7540
// 6.5.2: name + value + 32 octets each).
class TkfxHTTP2_HPACK {
 public:
  TkfxHTTP2_HPACK() = default;

  // ---- settings ----
  // Decoding: the largest size an incoming size update may set (our SETTINGS_HEADER_TABLE_SIZE).
  // Encoding: the largest table the encoder grows to, whatever the peer allows.
  // Lowering it below the table's current size (once the peer has acknowledged the setting) obliges the peer to
  // start its next header block with a size update within the limit (RFC 7541 4.2); a block that does not is
  // refused with "Table size update required", so the table never stays above what we advertised.
  std::size_t DynamicTableSizeLimit() const { return dynamicTableSizeLimit_; }
  void SetDynamicTableSizeLimit(std::size_t value);
  std::size_t MaxStringLength() const { return maxStringLength_; }
  void SetMaxStringLength(std::size_t value) { maxStringLength_ = value; }
  std::size_t MaxHeaderListSize() const { return maxHeaderListSize_; }
  void SetMaxHeaderListSize(std::size_t value) { maxHeaderListSize_ = value; }
  TkfxHPackHuffmanStrategy HuffmanStrategy() const { return huffmanStrategy_; }
  void SetHuffmanStrategy(TkfxHPackHuffmanStrategy value) {
    huffmanStrategy_ = value;
    repeat_.valid = false;
  }

  // Encoding side: the table size to use from now on (the peer's SETTINGS_HEADER_TABLE_SIZE, capped at
  // DynamicTableSizeLimit). Evicts at once; the next encoded block starts with the size update(s) telling the
  // peer: the smallest size set since the last block, when it differs from the final one, then the final one.
  void SetDynamicTableSize(std::size_t Value);
  std::size_t DynamicTableSize() const { return headerTable_.MaxDynamicTableSize(); }
  const TkfxHTTP2_HeaderTable& HeaderTable() const { return headerTable_; }

  // ---- encoding ----
  // A field a table holds goes as its index; a Sensitive one always as a never-indexed literal (with the name
  // index when there is one); any other is added to the table when it fits the table's size, else sent without
  // indexing. Strings use HuffmanStrategy.
  // Writes the fields, in order, as one header block into aBuffer from aOffset, stopping before the first field
  // (or pending size update) that does not fit. UsedBytes: octets written; FieldCount: fields written. A caller
  // that gets FieldCount < aHeaders.size() sends what was written and calls again with the remaining fields
  // (the rest of the same block); the dynamic table only records fields that were written.
  void Encode(std::span<std::uint8_t> aBuffer, std::size_t aOffset, std::span<const TkfxHTTP2_TableEntry> aHeaders,
              std::size_t& UsedBytes, std::size_t& FieldCount);
  // Appends the whole header block for the fields to aOut. sameAsLast: the caller vouches that the fields equal,
  // in order, those of this instance's previous Encode call (a server's answers mostly repeat), so that block
  // serves again without the fields being compared, where the table allows.
  void Encode(std::span<const TkfxHTTP2_TableEntry> aHeaders, std::vector<std::uint8_t>& aOut, bool sameAsLast = false);

  // ---- decoding ----
  // A whole header block: aBuffer[aOffset, aLength). Clears aHeaders and fills it in block order.
  void Decode(std::span<const std::uint8_t> aBuffer, std::size_t aOffset, std::size_t aLength,
              std::vector<TkfxHTTP2_TableEntry>& aHeaders);

  // Incremental form of the above. Size updates are accepted only before the block's first field.
  void BeginHeaderBlock();
  // Consumes all of aFragment, appending each field completed in it to aHeaders.
  void DecodeFragment(std::span<const std::uint8_t> aFragment, std::vector<TkfxHTTP2_TableEntry>& aHeaders);
  // Raises "Header block truncated" when the block ended inside a field representation.
  void EndHeaderBlock();

  // One step: decodes from aOffset any size updates and at most one field; returns the octets consumed. When
  // DecoderDone(), HeaderField() holds the field; otherwise the input ran out and the next call continues.
  std::size_t Decode(std::span<const std::uint8_t> aBuffer, std::size_t aOffset);
  bool DecoderDone() const { return decoderDone_; }
  // The same step, the field (when DecoderDone()) written into aField instead of HeaderField(): a caller that
  // keeps a list gets it there without a copy, in the room the entry already has.
  std::size_t Decode(std::span<const std::uint8_t> aBuffer, std::size_t aOffset, TkfxHTTP2_TableEntry& aField);
  const TkfxHTTP2_TableEntry& HeaderField() const { return decoderHeaderField_; }
  // The field, moved out (HeaderField() is left empty).
  TkfxHTTP2_TableEntry TakeHeaderField() { return std::move(decoderHeaderField_); }
  std::size_t DecoderHeaderSize() const { return decoderHeaderSize_; }
  bool InRepresentation() const { return decoderCurTask_ >= 0; }
  bool Failed() const { return failed_; }

  // ---- primitives (RFC 7541 5.1, 5.2), exposed for the frame layer's tests and tools ----
  static void EncodeInteger(std::vector<std::uint8_t>& out, std::uint64_t value, unsigned prefixBits,
                            std::uint8_t pattern);
  static std::size_t EncodedIntegerLength(std::uint64_t value, unsigned prefixBits);
  static std::size_t HuffmanLength(std::string_view s);
  static void HuffmanEncode(std::string_view s, std::vector<std::uint8_t>& out);
  // Raises the Huffman errors; output longer than maxLength raises "Maximum string length exceeded".
  static void HuffmanDecode(std::span<const std::uint8_t> in, std::string& out, std::size_t maxLength);

 private:
  [[noreturn]] void Fail(const std::string& message);
  std::size_t DoHandleStartOfPacket(std::span<const std::uint8_t> in, std::size_t pos);
  std::size_t DoExecutePendingTask(std::span<const std::uint8_t> in, std::size_t pos, bool& aExecuteMoreTasks);
  // Integer and string readers: each returns the octets consumed and sets its Done flag when finished.
  std::size_t StartReadInt(std::span<const std::uint8_t> in, std::size_t pos, unsigned prefixBits);
  std::size_t ContReadInt(std::span<const std::uint8_t> in, std::size_t pos);
  std::size_t ReadString(std::span<const std::uint8_t> in, std::size_t pos);
  void FinishField(std::string name, std::string value);
  void FinishHeaderField();  // the common end of a field: its checks, the table, the list size
  // The field a whole index names (static or dynamic table).
  void FinishIndexedField(std::size_t index);
  void ResetRepresentation();
  void EncodeString(std::string_view s, std::vector<std::uint8_t>& out) const;
  // Encodes one field into out; returns whether it is to be added to the dynamic table once written.
  bool EncodeField(const TkfxHTTP2_TableEntry& field, std::vector<std::uint8_t>& out) const;
  void EncodePendingSizeUpdates(std::vector<std::uint8_t>& out) const;

  // Integer reader.
  std::uint64_t decodeIntResult_ = 0;
  unsigned decodeIntShift_ = 0;  // bit shift of the next continuation octet
  bool decodeIntDone_ = false;
  // String reader.
  TkfxHPackState decodeStrState_ = TkfxHPackState::hpstStartDecode;
  bool decodeStrDone_ = false;
  bool decodeStrHuffman_ = false;
  std::size_t decodeStrOctetLength_ = 0;
  std::string decodeStrBuffer_;  // octets received so far; grows as they arrive, never to the declared length
  std::string decodeStrResult_;
  // Field decoder.
  bool decoderDone_ = false;
  bool decoderAllowTableSizeUpdates_ = true;
  bool decoderUpdateRequired_ = false;  // the limit went below the table size: the next block must say so
  int decoderCurTask_ = -1;
  TkfxHTTP2_TableEntry decoderHeaderField_;
  TkfxHTTP2_TableEntry* decoderTarget_ = nullptr;  // where a field is written, during Decode(..., aField) only
  TkfxHTTP2_TableEntry& Target() { return decoderTarget_ ? *decoderTarget_ : decoderHeaderField_; }
  std::size_t decoderHeaderSize_ = 0;
  std::array<TkfxHTTP2_DecoderTask, 3> decoderTasks_{};
  bool decoderAddToTable_ = false;
  bool decoderSensitive_ = false;
  std::size_t decoderListSize_ = 0;  // header list size of the current block so far
  bool failed_ = false;
  std::string failMessage_;

  TkfxHTTP2_HeaderTable headerTable_;
  std::size_t dynamicTableSizeLimit_ = kHPackDefaultTableSize;
  // Size updates owed to the peer: the smallest and the last size set since the last encoded block.
  std::optional<std::size_t> tableSizeUpdateMinValue_;
  std::optional<std::size_t> tableSizeUpdateFinalValue_;
  TkfxHPackHuffmanStrategy huffmanStrategy_ = TkfxHPackHuffmanStrategy::h2huIfSmaller;
  // The last block Encode wrote whole, with its fields and the table it was encoded against, while repeating it
  // is right (it added nothing to the table).
  struct {
    bool valid = false;
    std::uint64_t tableChanges = 0;
    std::vector<TkfxHTTP2_TableEntry> fields;
    std::vector<std::uint8_t> block;
  } repeat_;
  std::size_t maxStringLength_ = kHPackDefaultMaxStringLength;
  std::size_t maxHeaderListSize_ = kHPackDefaultMaxHeaderListSize;
};

}  // namespace corvane
