// Caller texts of an enumeration whose values run 0, 1, ..., Last without gaps, one text
// per value in declaration order. The table is built from the enumeration's last value,
// so a table with a text missing or one too many does not compile: a value added to the
// middle of an enumeration cannot silently shift every later text by one.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

namespace quillon::common {

template <class E, std::size_t N>
  requires std::is_enum_v<E>
struct EnumTexts {
  std::array<std::string_view, N> texts;

  constexpr std::string_view operator[](E value) const {
    return texts[static_cast<std::size_t>(value)];
  }
  // The value spelled exactly `text`, if any.
  constexpr std::optional<E> find(std::string_view text) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (texts[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
  }
  static constexpr std::size_t size() { return N; }
};

// The number of values of an enumeration that ends at Last.
template <auto Last>
  requires std::is_enum_v<decltype(Last)>
inline constexpr std::size_t count_through = static_cast<std::size_t>(Last) + 1;

// enum_texts<Color::Blue>({"red", "green", "blue"}).
template <auto Last, std::size_t N>
  requires std::is_enum_v<decltype(Last)>
constexpr EnumTexts<decltype(Last), N> enum_texts(const std::string_view (&texts)[N]) {
  static_assert(N == count_through<Last>, "one text per enumeration value, in order");
  EnumTexts<decltype(Last), N> out{};
  for (std::size_t i = 0; i < N; ++i) out.texts[i] = texts[i];
  return out;
}

}  // namespace quillon::common
