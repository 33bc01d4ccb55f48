// A layer made from its header; its frames are collected by read_into_layer
// (layer_frame_table.cpp).
#include "layers/layer.hpp"

namespace kes {

namespace {

// Frames outside a layer under NONE are all zero. They cost nothing until
// handed out: every layer shares one engaged, empty frame, which the
// consumers read as all zero at the frame size (the Python module fills its
// array with zeros, the export writes a zero image).
std::shared_ptr<const FrameCache> shared_blank_frame() {
    static const FrameCache blank{Bytes{}};
    return std::shared_ptr<const FrameCache>(std::shared_ptr<const FrameCache>(), &blank);
}

}  // namespace

Layer::Layer(const ByteSpan& header, const uint64_t& clip_index, const uint64_t& layer_index, const FrameSize& size)
    : LayerHeader(header, clip_index, layer_index, size), blank_frame(shared_blank_frame()) {}

}  // namespace kes
