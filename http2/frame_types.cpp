/*
 * Moves between SETTINGS frames and the set of values a connection holds: Apply folds a frame's
 * changes into the values, and Entries lists the values that a peer still at the defaults has to
 * be told.
 */
#include "http2/frame_types.h"

namespace corvane {

// Parameters the frame does not name keep their value, so successive frames add up. Values are
// stored with no range check here.
void TkfxHTTP2Settings::Apply(const TkfxHTTP2_Frame_Settings& frame) {
  if (frame.ACK) return;
  for (const auto& e : frame.Entries) {
    switch (e.Identifier) {
      case kH2SettingsHeaderTableSize:
        HeaderTableSize = e.Value;
        break;
      case kH2SettingsEnablePush:
        EnablePush = e.Value != 0;
        break;
      case kH2SettingsMaxConcurrentStreams:
        MaxConcurrentStreams = e.Value;
        break;
      case kH2SettingsInitialWindowSize:
        InitialWindowSize = e.Value;
        break;
      case kH2SettingsMaxFrameSize:
        MaxFrameSize = e.Value;
        break;
      case kH2SettingsMaxHeaderListSize:
        MaxHeaderListSize = e.Value;
        break;
      case kH2SettingsEnableConnectProtocol:
        EnableConnectProtocol = e.Value != 0;
        break;
      default:  // RFC 9113 6.5.2: unknown identifiers are ignored
        break;
    }
  }
}

std::vector<TkfxHTTP2Setting> TkfxHTTP2Settings::Entries() const {
  // A default-constructed object supplies the defaults, so they are stated only in the member
  // initializers. With only InitialWindowSize changed, to 1048576, the result is the single entry
  // {4, 1048576}; with nothing changed it is empty.
  const TkfxHTTP2Settings d;
  std::vector<TkfxHTTP2Setting> out;
  if (HeaderTableSize != d.HeaderTableSize) out.push_back({kH2SettingsHeaderTableSize, HeaderTableSize});
  if (EnablePush != d.EnablePush) out.push_back({kH2SettingsEnablePush, EnablePush ? 1u : 0u});
  if (MaxConcurrentStreams != d.MaxConcurrentStreams) {
    out.push_back({kH2SettingsMaxConcurrentStreams, MaxConcurrentStreams});
  }
  if (InitialWindowSize != d.InitialWindowSize) out.push_back({kH2SettingsInitialWindowSize, InitialWindowSize});
  if (MaxFrameSize != d.MaxFrameSize) out.push_back({kH2SettingsMaxFrameSize, MaxFrameSize});
  if (MaxHeaderListSize != d.MaxHeaderListSize) out.push_back({kH2SettingsMaxHeaderListSize, MaxHeaderListSize});
  if (EnableConnectProtocol) out.push_back({kH2SettingsEnableConnectProtocol, 1});
  return out;
}

}  // namespace corvane
