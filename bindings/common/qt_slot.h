// Binding a slot of a velmora_qt class as a Python method in one line:
//
//   pyb::def_slot(cls, "getTheme", &qt::CaptionStyles::theme, py::arg("theme_id"));
//
// Each Python argument converts to the slot's parameter type with the GIL held, all before the
// call, with TypeErrors naming the argument as its py::arg names it: QString exactly a text,
// bool by truth, int an int (OverflowError beyond a C int), std::int64_t any real number cut
// toward zero as int() does, double any number, QVariant and QVariantMap and
// qt::OrderedMap as qt_convert.h converts them. The slot then runs through call_slot (GIL
// released, host errors raised), and its result converts back: QString to str, OrderedMap to a
// dict in its key order, a list of them to a list, QVariant by from_qvariant, bool and int as
// they are, void to None. Include after module.h (pybind11 before Qt).
#pragma once

#include <pybind11/pybind11.h>

#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "checks.h"
#include "module.h"
#include "qt_convert.h"
#include "qt_object.h"

namespace velmora::pyb {

namespace slot_detail {

template <typename P>
P from_python(py::handle value, const char* name) {
  if constexpr (std::is_same_v<P, QString>) {
    return to_qstring(value, name);
  } else if constexpr (std::is_same_v<P, bool>) {
    return truth(value);
  } else if constexpr (std::is_same_v<P, int>) {
    return narrow_int<int>(require_int(value, name));
  } else if constexpr (std::is_same_v<P, std::int64_t>) {
    return require_whole_number(value, name);
  } else if constexpr (std::is_same_v<P, double>) {
    return require_number(value, name);
  } else if constexpr (std::is_same_v<P, QVariant>) {
    return to_qvariant(value, name);
  } else if constexpr (std::is_same_v<P, QVariantMap>) {
    return to_qvariant_map(value, name);
  } else {
    static_assert(std::is_same_v<P, qt::OrderedMap>, "no conversion for this slot parameter");
    return to_ordered_map(value, name);
  }
}

inline py::object to_python(const QString& value) { return from_qstring(value); }
inline py::object to_python(const qt::OrderedMap& value) { return from_ordered_map(value); }
inline py::object to_python(const QList<qt::OrderedMap>& value) { return from_ordered_maps(value); }
inline py::object to_python(const QVariant& value) { return from_qvariant(value); }
inline py::object to_python(bool value) { return py::bool_(value); }
inline py::object to_python(int value) { return py::int_(value); }

template <typename>
using as_object = py::object;

// The names of the py::arg extras, in order (other extras are skipped).
template <std::size_t N, typename... Extra>
std::array<const char*, N> arg_names(const Extra&... extra) {
  std::array<const char*, N> names{};
  std::size_t at = 0;
  const auto take = [&](const auto& e) {
    if constexpr (std::is_base_of_v<py::arg, std::decay_t<decltype(e)>>) {
      if (at < N) names[at++] = e.name;
    }
  };
  (take(extra), ...);
  (void)take;  // no extras at all
  return names;
}

template <typename T, typename Method, typename... P, std::size_t... I>
auto method(Method slot, std::array<const char*, sizeof...(P)> names, std::index_sequence<I...>) {
  return [slot, names](QtOwned<T>& self, const as_object<P>&... values) -> py::object {
    std::tuple<std::decay_t<P>...> args{from_python<std::decay_t<P>>(values, names[I])...};
    using R = decltype((std::declval<T*>()->*slot)(std::get<I>(args)...));
    if constexpr (std::is_void_v<R>) {
      call_slot(self, [&](T* o) { (o->*slot)(std::get<I>(args)...); });
      return py::none();
    } else {
      return to_python(call_slot(self, [&](T* o) { return (o->*slot)(std::get<I>(args)...); }));
    }
  };
}

template <typename T, typename Slot, typename... P, typename... Extra>
void def_slot_flat(py::class_<QtOwned<T>>& cls, const char* name, Slot slot,
                   const Extra&... extra) {
  cls.def(name,
          method<T, Slot, P...>(slot, arg_names<sizeof...(P)>(extra...),
                                std::index_sequence_for<P...>{}),
          extra...);
}

}  // namespace slot_detail

// cls.def(name, <slot as above>, extra...); the py::arg extras name the slot's parameters. An
// extra may be a std::tuple of extras (an argument table several slots share).
template <typename T, typename R, typename... P, typename... Extra>
void def_slot(py::class_<QtOwned<T>>& cls, const char* name, R (T::*slot)(P...),
              const Extra&... extra) {
  std::apply(
      [&](const auto&... all) {
        slot_detail::def_slot_flat<T, decltype(slot), P...>(cls, name, slot, all...);
      },
      std::tuple_cat(detail::as_tuple(extra)...));
}

// The name checks of a template backend, both through `name_taken(name, exclude_id)`:
// isNameExists(name, exclude_id="") and checkNameExists(name, exclude_id).
template <typename T, typename Slot>
void def_name_checks(py::class_<QtOwned<T>>& cls, Slot name_taken) {
  def_slot(cls, "isNameExists", name_taken, py::arg("name"), py::arg("exclude_id") = "");
  def_slot(cls, "checkNameExists", name_taken, py::arg("name"), py::arg("exclude_id"));
}

}  // namespace velmora::pyb
