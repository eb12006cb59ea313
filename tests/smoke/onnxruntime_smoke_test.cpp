// ONNX Runtime creates a session from model bytes held in memory, with one
// intra-op and one inter-op thread, and runs it. The model (z = x + y over three
// floats) is written here in ONNX's protobuf wire format.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// A minimal protobuf writer: varints and length-delimited fields.
class Proto {
 public:
  // Wire type 0 holds a single varint. Returning *this lets the fields of a message be chained,
  // and they are encoded in the order of the calls.
  Proto& varint(int field, std::uint64_t v) {
    key(field, 0);
    put_varint(v);
    return *this;
  }
  // Wire type 2 puts the byte count before the payload, so strings and nested messages share this
  // path. An empty string still writes its key and a length of 0.
  Proto& bytes(int field, const std::string& s) {
    key(field, 2);
    put_varint(s.size());
    out_ += s;
    return *this;
  }
  // Embeds the bytes `m` holds at this moment, so a child must be complete before it is added to
  // its parent.
  Proto& message(int field, const Proto& m) { return bytes(field, m.out_); }
  const std::string& str() const { return out_; }

 private:
  // The low three bits hold the wire type and the rest the field number: field 11 with wire type 2
  // gives 11 * 8 + 2 = 90.
  void key(int field, int wire) { put_varint(static_cast<std::uint64_t>(field) << 3 | static_cast<unsigned>(wire)); }
  // Writes seven bits per byte, lowest group first, with the top bit set on each byte but the
  // last: 300 becomes 0xAC 0x02. Zero still writes one byte.
  void put_varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  std::string out_;
};

// ValueInfoProto for a float tensor of shape [3].
Proto float3(const std::string& name) {
  Proto dim;
  dim.varint(1, 3);  // Dimension.dim_value
  Proto shape;
  shape.message(1, dim);  // TensorShapeProto.dim
  Proto tensor;
  tensor.varint(1, 1).message(2, shape);  // elem_type FLOAT, shape
  Proto type;
  type.message(1, tensor);  // TypeProto.tensor_type
  Proto info;
  info.bytes(1, name).message(2, type);
  return info;
}

// Builds from the inside out, since a parent copies its finished children. Repeating a field
// number appends to a repeated field, so the node's inputs are x, then y. The node's tensor names
// must match the graph's inputs and output.
std::string add_model() {
  Proto node;
  node.bytes(1, "x").bytes(1, "y").bytes(2, "z").bytes(3, "add").bytes(4, "Add");
  Proto graph;
  graph.message(1, node).bytes(2, "smoke").message(11, float3("x")).message(11, float3("y")).message(12, float3("z"));
  Proto opset;
  opset.bytes(1, "").varint(2, 13);
  Proto model;
  model.varint(1, 8).bytes(2, "omvi-smoke").message(7, graph).message(8, opset);  // ir_version 8
  return model.str();
}

TEST(OnnxRuntimeSmoke, SessionFromBytesRuns) {
  const std::string bytes = add_model();
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "omvi-smoke");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  options.SetInterOpNumThreads(1);
  Ort::Session session(env, bytes.data(), bytes.size(), options);

  ASSERT_EQ(session.GetInputCount(), 2u);
  ASSERT_EQ(session.GetOutputCount(), 1u);
  Ort::AllocatorWithDefaultOptions alloc;
  EXPECT_EQ(std::string(session.GetOutputNameAllocated(0, alloc).get()), "z");

  std::array<float, 3> x{1.f, 2.f, 3.f}, y{10.f, 20.f, 30.f};
  const std::array<std::int64_t, 1> shape{3};
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> inputs;
  // The tensor wraps the caller's array instead of copying it, so x and y must stay alive until
  // Run has returned.
  inputs.push_back(Ort::Value::CreateTensor<float>(mem, x.data(), x.size(), shape.data(), shape.size()));
  inputs.push_back(Ort::Value::CreateTensor<float>(mem, y.data(), y.size(), shape.data(), shape.size()));
  const char* in_names[] = {"x", "y"};
  const char* out_names[] = {"z"};
  auto out = session.Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), inputs.size(), out_names, 1);
  ASSERT_EQ(out.size(), 1u);
  const float* z = out[0].GetTensorData<float>();
  EXPECT_FLOAT_EQ(z[0], 11.f);
  EXPECT_FLOAT_EQ(z[1], 22.f);
  EXPECT_FLOAT_EQ(z[2], 33.f);
}

TEST(OnnxRuntimeSmoke, CorruptModelIsAnError) {
  // The cut falls inside the graph: ir_version takes 2 bytes, the name 12 and the graph's key and
  // length 2, which leaves 4 of the 79 graph bytes announced.
  const std::string bytes = add_model().substr(0, 20);
  Ort::Env env(ORT_LOGGING_LEVEL_FATAL, "omvi-smoke");
  Ort::SessionOptions options;
  EXPECT_THROW(Ort::Session(env, bytes.data(), bytes.size(), options), Ort::Exception);
}

}  // namespace
