#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

namespace corvane {

// RFC 9113 error codes; the ordinal is the wire code.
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

// How the connection answers an error: GOAWAY ends the connection, RST_STREAM ends only the stream.
enum class Th2ErrorResponse { h2errGO_AWAY, h2errRST_STREAM };

class TkfxHTTP2Exception : public std::runtime_error {
 public:
  TkfxHTTP2Exception(Th2ErrorCodes aErrorCode, const std::string& Msg,
                     Th2ErrorResponse aErrorResponse = Th2ErrorResponse::h2errGO_AWAY,
                     std::int32_t aStreamIdentifier = 0)
      : std::runtime_error(Msg),
        ErrorCode(aErrorCode),
        ErrorResponse(aErrorResponse),
        StreamIdentifier(aStreamIdentifier) {}

  Th2ErrorCodes ErrorCode;
  Th2ErrorResponse ErrorResponse;
  std::int32_t StreamIdentifier;
};

}  // namespace corvane
