#pragma once
#include <cstdint>
#include <string>

#include "support/exceptions.h"

namespace corvane {

// RFC 7540 section 7 error codes; the ordinal is the wire value.
enum class Th2ErrorCodes : std::uint32_t {
  h2erNO_ERROR,
  h2erPROTOCOL_ERROR,
  h2erINTERNAL_ERROR,
  h2erFLOW_CONTROL_ERROR,
  h2erSETTINGS_TIMEOUT,
  h2erSTREAM_CLOSED,
  h2erFRAME_SIZE_ERROR,
  h2erREFUSED_STREAM,
  h2erCANCEL,
  h2erCOMPRESSION_ERROR,
  h2erCONNECT_ERROR,
  h2erENHANCE_YOUR_CALM,
  h2erINADEQUATE_SECURITY,
  h2erHTTP_1_1_REQUIRED
};

constexpr std::uint32_t H2ErrorWireValue(Th2ErrorCodes code) {
  return static_cast<std::uint32_t>(code);
}

// Whether the connection answers an error with GOAWAY (connection error) or with RST_STREAM on the stream.
enum class Th2ErrorResponse { h2errGO_AWAY, h2errRST_STREAM };

// An HTTP/2 protocol error: what to send the peer and on which stream (0 for the connection).
class TkfxHTTP2Exception : public EkfxException {
 public:
  TkfxHTTP2Exception(Th2ErrorCodes aErrorCode, const std::string& Msg,
                     Th2ErrorResponse aErrorResponse = Th2ErrorResponse::h2errGO_AWAY,
                     std::int32_t aStreamIdentifier = 0)
      : EkfxException(Msg),
        errorCode_(aErrorCode),
        errorResponse_(aErrorResponse),
        streamIdentifier_(aStreamIdentifier) {}

  Th2ErrorCodes ErrorCode() const { return errorCode_; }
  Th2ErrorResponse ErrorResponse() const { return errorResponse_; }
  std::int32_t StreamIdentifier() const { return streamIdentifier_; }

 private:
  Th2ErrorCodes errorCode_;
  Th2ErrorResponse errorResponse_;
  std::int32_t streamIdentifier_;
};

}  // namespace corvane
