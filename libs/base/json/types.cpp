// The descriptions of the scalar types, shared by every record.
#include "base/json/error_text.hpp"
#include "base/json/record.hpp"

namespace tessarin::json {

// The static makes each call return the same object, so the reference stays valid for the whole
// program and can be kept.
const TypeDesc& bool_type() {
  static constexpr TypeDesc desc{.kind = TypeKind::Bool, .word = error_text::bool_word};
  return desc;
}

const TypeDesc& string_type() {
  static constexpr TypeDesc desc{.kind = TypeKind::String, .word = error_text::string_word};
  return desc;
}

// Has neither a word nor a width: the writer hands such a member to the sink as a whole Value
// without looking at either.
const TypeDesc& value_type() {
  static constexpr TypeDesc desc{.kind = TypeKind::Value};
  return desc;
}

const TypeDesc& f32_type() {
  static constexpr TypeDesc desc{.kind = TypeKind::F32, .word = "f32", .bytes = 4};
  return desc;
}

const TypeDesc& f64_type() {
  static constexpr TypeDesc desc{.kind = TypeKind::F64, .word = "f64", .bytes = 8};
  return desc;
}

// Any width other than 1, 2 or 4 gets the eight-byte description, so `bytes` must be the real size
// of the field; 2 gives u16.
const TypeDesc& uint_type(std::size_t bytes) {
  static constexpr TypeDesc u8{.kind = TypeKind::UInt, .word = "u8", .bytes = 1};
  static constexpr TypeDesc u16{.kind = TypeKind::UInt, .word = "u16", .bytes = 2};
  static constexpr TypeDesc u32{.kind = TypeKind::UInt, .word = "u32", .bytes = 4};
  static constexpr TypeDesc u64{.kind = TypeKind::UInt, .word = "u64", .bytes = 8};
  return bytes == 1 ? u8 : bytes == 2 ? u16 : bytes == 4 ? u32 : u64;
}

// Widths are chosen as in uint_type. The kind differs, which makes the writer load the field with
// its sign.
const TypeDesc& int_type(std::size_t bytes) {
  static constexpr TypeDesc i8{.kind = TypeKind::Int, .word = "i8", .bytes = 1};
  static constexpr TypeDesc i16{.kind = TypeKind::Int, .word = "i16", .bytes = 2};
  static constexpr TypeDesc i32{.kind = TypeKind::Int, .word = "i32", .bytes = 4};
  static constexpr TypeDesc i64{.kind = TypeKind::Int, .word = "i64", .bytes = 8};
  return bytes == 1 ? i8 : bytes == 2 ? i16 : bytes == 4 ? i32 : i64;
}

}  // namespace tessarin::json
