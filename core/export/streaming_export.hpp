// The streaming layer export (streaming_export.cpp), which the layer export
// tries before decoding a layer whole. Private to core/export.
#pragma once

#include <cstdint>
#include <string>

#include "export/export_options.hpp"
#include "export/frame_sequence.hpp"
#include "layers/layer.hpp"

namespace kes {

// Writes `frames` of `layer`, streaming: frames are decoded in list order a
// few at a time, each handed to the encoders when done and freed once no
// later frame draws from it and its files are written. Returns the PNG
// files that could not be written; throws as dump_frames does. Returns
// false without doing anything when the layer has a block the streaming
// cannot place (a reference to a frame the layer does not hold), which only
// the whole-layer decoding reports as it should.
bool export_streaming(Layer& layer, const LayerTarget& target, const std::string& prefix,
                      const FrameSequence& frames, bool decode_all, const ExportOptions& options,
                      uint64_t& failures);

}  // namespace kes
