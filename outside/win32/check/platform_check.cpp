// platform_check.cpp: the subset's own declarations (win32_subset.h, what win32.h is on
// Linux) compared with the platform's headers, declaration by declaration. Built by the
// Windows build; it compiles only when every comparison holds, and the program then
// compares at run time what no constant expression can hold (pointer-valued constants
// and the helper macros that make pointers), printing each difference and exiting 1.
//
// How both sets of declarations are seen in one translation unit:
//
// 1. Our declarations are read whole inside namespace `ours`, before any platform
//    header (W32_SUBSET_NAMESPACE: no C linkage, so that ours::GetLastError does not
//    clash with the platform's). Our types are then ours::DWORD and so on, and our
//    macros are defined. Each object-like macro is captured at once as a constant of
//    namespace `ours` (ours::WM_TIMER_value), evaluated with our types; our calling
//    convention macros are captured as function types; our helper macros (LOWORD, ...)
//    as small functions.
// 2. Every macro of ours is undefined (a generated list), and the platform's headers
//    are included as win32.h includes them on Windows.
// 3. Only the function prototypes and function pointer types of our header are read
//    again, inside namespace `proto`. No type is declared there, so each name in them
//    (DWORD, LPMSG, WINAPI, ...) is the platform's: a prototype is read exactly as
//    the platform's types would spell it, and std::is_same compares it with the
//    platform's declaration of the same function, calling convention included.
// 4. The comparisons:
//    - each integer constant: the same value, width and signedness as the platform's,
//      and a type that has the same width on every build (not `long`, which is 64
//      bits on Linux), so that the Linux build has the platform's width too;
//    - each pointer-valued constant: the same type width here, the same address value
//      at run time;
//    - each scalar or handle type: the same size, alignment, signedness and kind
//      (pointer or not, and the size of what it points at), again not long-based;
//    - each record: the same size and alignment, and each member at the same offset
//      with the same size and signedness (the member lists are written here, one
//      record each; the generated list makes a record of ours without one fail);
//    - each function pointer type and each prototype: std::is_same with the platform's;
//    - the calling convention macros: WINAPI, CALLBACK and APIENTRY make __stdcall
//      function types, as the platform's do;
//    - each helper macro: the same results on a table of inputs (the generated list
//      makes a helper macro of ours without its cases fail).
// The lists of what our header declares (platform_check_*.inc) are generated from it
// by this folder's CMakeLists.txt when the build is configured.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

// ---------------------------------------------------------------------------------
// Ours, whole, before the platform.

#define W32_SUBSET_NAMESPACE 1
#define W32_SUBSET_TYPES 1
#define W32_SUBSET_CONSTANTS 1
#define W32_SUBSET_FUNCTIONS 1
namespace ours {
#include "win32_subset.h"

#define W32_INTEGER_CONSTANT(name) inline constexpr auto name##_value = name;
#define W32_POINTER_CONSTANT(name) inline const auto name##_value = name;
#define W32_CONVENTION_MACRO(name)
#include "platform_check_macros.inc"
#undef W32_INTEGER_CONSTANT
#undef W32_POINTER_CONSTANT
#undef W32_CONVENTION_MACRO

using WinapiProbe = int WINAPI(int);
using CallbackProbe = int CALLBACK(int);
using ApientryProbe = int APIENTRY(int);
using ConstProbe = CONST int;

inline WORD LowordOf(DWORD_PTR v) { return LOWORD(v); }
inline WORD HiwordOf(DWORD_PTR v) { return HIWORD(v); }
inline auto MakelongOf(DWORD_PTR a, DWORD_PTR b) { return MAKELONG(a, b); }
inline auto MakeintresourceOf(WORD id) { return MAKEINTRESOURCEA(id); }
inline bool IsIntresourceOf(const char* name) { return IS_INTRESOURCE(name); }
}  // namespace ours

#undef W32_SUBSET_TYPES
#undef W32_SUBSET_CONSTANTS
#undef W32_SUBSET_FUNCTIONS
#include "platform_check_undef.inc"

// ---------------------------------------------------------------------------------
// The platform, as win32.h includes it on Windows.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>
#include <mbstring.h>

// ---------------------------------------------------------------------------------
// Our prototypes and function pointer types again, read with the platform's types.

#define W32_SUBSET_FUNCTIONS 1
namespace proto {
#include "win32_subset.h"
}  // namespace proto
#undef W32_SUBSET_FUNCTIONS

// ---------------------------------------------------------------------------------
// The comparisons.

namespace {

// A type whose width is not the same on the 32-bit platform and on Linux (LP64).
template <typename T>
constexpr bool kLongBased = std::is_same_v<std::remove_cv_t<T>, long> ||
                            std::is_same_v<std::remove_cv_t<T>, unsigned long>;

template <typename T>
constexpr bool IsSigned() {
  if constexpr (std::is_arithmetic_v<T>) return std::is_signed_v<T>;
  return false;
}

template <typename A, typename B>
constexpr bool SameValue(A a, B b) {
  if constexpr (std::is_signed_v<A> && std::is_signed_v<B>) {
    return static_cast<intmax_t>(a) == static_cast<intmax_t>(b);
  } else if constexpr (!std::is_signed_v<A> && !std::is_signed_v<B>) {
    return static_cast<uintmax_t>(a) == static_cast<uintmax_t>(b);
  } else {
    return false;  // the signedness differs: told by its own assertion
  }
}

// What a pointer type points at, for its size (void counts as 0).
template <typename T>
constexpr size_t PointeeSize() {
  if constexpr (std::is_pointer_v<T>) {
    using P = std::remove_cv_t<std::remove_pointer_t<T>>;
    if constexpr (std::is_void_v<P> || std::is_function_v<P>) return 0;
    else return sizeof(P);
  }
  return 0;
}

template <typename Ours, typename Platform>
constexpr bool SameScalarShape() {
  return sizeof(Ours) == sizeof(Platform) && alignof(Ours) == alignof(Platform) &&
         IsSigned<Ours>() == IsSigned<Platform>() &&
         std::is_pointer_v<Ours> == std::is_pointer_v<Platform> &&
         PointeeSize<Ours>() == PointeeSize<Platform>();
}

}  // namespace

// Integer constants.
#define W32_INTEGER_CONSTANT(name)                                                              \
  static_assert(SameValue(ours::name##_value, name), #name ": not the platform's value");     \
  static_assert(sizeof(ours::name##_value) == sizeof(name), #name ": not the platform's width"); \
  static_assert(IsSigned<decltype(ours::name##_value)>() == IsSigned<decltype(name)>(),        \
                #name ": not the platform's signedness");                                       \
  static_assert(!kLongBased<decltype(ours::name##_value)>, #name ": long, whose width differs on Linux");
#define W32_POINTER_CONSTANT(name) \
  static_assert(sizeof(ours::name##_value) == sizeof(name), #name ": not the platform's width");
#define W32_CONVENTION_MACRO(name)
#include "platform_check_macros.inc"
#undef W32_INTEGER_CONSTANT
#undef W32_POINTER_CONSTANT
#undef W32_CONVENTION_MACRO

// The calling conventions.
static_assert(std::is_same_v<ours::WinapiProbe, int __stdcall(int)>, "WINAPI is not __stdcall");
static_assert(std::is_same_v<ours::CallbackProbe, int __stdcall(int)>, "CALLBACK is not __stdcall");
static_assert(std::is_same_v<ours::ApientryProbe, int __stdcall(int)>, "APIENTRY is not __stdcall");
static_assert(std::is_same_v<ours::ConstProbe, const int>, "CONST is not const");

// Records: each member at the platform's offset, of the platform's size and signedness.
#define W32_MEMBER(record, member)                                                          \
  static_assert(offsetof(ours::record, member) == offsetof(::record, member),              \
                #record "." #member ": not at the platform's offset");                     \
  static_assert(sizeof(ours::record::member) == sizeof(::record::member),                  \
                #record "." #member ": not the platform's size");                          \
  static_assert(IsSigned<decltype(ours::record::member)>() == IsSigned<decltype(::record::member)>(), \
                #record "." #member ": not the platform's signedness");
#define W32_RECORD_SIZE(record)                                                                \
  static_assert(sizeof(ours::record) == sizeof(::record), #record ": not the platform's size"); \
  static_assert(alignof(ours::record) == alignof(::record), #record ": not the platform's alignment");

namespace records {
#define RECORD_CASE(record) struct record##_checked {};

W32_RECORD_SIZE(POINT) W32_MEMBER(POINT, x) W32_MEMBER(POINT, y)
RECORD_CASE(POINT)

W32_RECORD_SIZE(RECT) W32_MEMBER(RECT, left) W32_MEMBER(RECT, top) W32_MEMBER(RECT, right)
W32_MEMBER(RECT, bottom)
RECORD_CASE(RECT)

W32_RECORD_SIZE(WNDCLASSA) W32_MEMBER(WNDCLASSA, style) W32_MEMBER(WNDCLASSA, lpfnWndProc)
W32_MEMBER(WNDCLASSA, cbClsExtra) W32_MEMBER(WNDCLASSA, cbWndExtra) W32_MEMBER(WNDCLASSA, hInstance)
W32_MEMBER(WNDCLASSA, hIcon) W32_MEMBER(WNDCLASSA, hCursor) W32_MEMBER(WNDCLASSA, hbrBackground)
W32_MEMBER(WNDCLASSA, lpszMenuName) W32_MEMBER(WNDCLASSA, lpszClassName)
RECORD_CASE(WNDCLASSA)

W32_RECORD_SIZE(MSG) W32_MEMBER(MSG, hwnd) W32_MEMBER(MSG, message) W32_MEMBER(MSG, wParam)
W32_MEMBER(MSG, lParam) W32_MEMBER(MSG, time) W32_MEMBER(MSG, pt)
RECORD_CASE(MSG)

W32_RECORD_SIZE(CREATESTRUCTA) W32_MEMBER(CREATESTRUCTA, lpCreateParams)
W32_MEMBER(CREATESTRUCTA, hInstance) W32_MEMBER(CREATESTRUCTA, hMenu) W32_MEMBER(CREATESTRUCTA, hwndParent)
W32_MEMBER(CREATESTRUCTA, cy) W32_MEMBER(CREATESTRUCTA, cx) W32_MEMBER(CREATESTRUCTA, y)
W32_MEMBER(CREATESTRUCTA, x) W32_MEMBER(CREATESTRUCTA, style) W32_MEMBER(CREATESTRUCTA, lpszName)
W32_MEMBER(CREATESTRUCTA, lpszClass) W32_MEMBER(CREATESTRUCTA, dwExStyle)
RECORD_CASE(CREATESTRUCTA)

W32_RECORD_SIZE(GUID) W32_MEMBER(GUID, Data1) W32_MEMBER(GUID, Data2) W32_MEMBER(GUID, Data3)
W32_MEMBER(GUID, Data4)
RECORD_CASE(GUID)

W32_RECORD_SIZE(NOTIFYICONDATAA) W32_MEMBER(NOTIFYICONDATAA, cbSize) W32_MEMBER(NOTIFYICONDATAA, hWnd)
W32_MEMBER(NOTIFYICONDATAA, uID) W32_MEMBER(NOTIFYICONDATAA, uFlags)
W32_MEMBER(NOTIFYICONDATAA, uCallbackMessage) W32_MEMBER(NOTIFYICONDATAA, hIcon)
W32_MEMBER(NOTIFYICONDATAA, szTip) W32_MEMBER(NOTIFYICONDATAA, dwState)
W32_MEMBER(NOTIFYICONDATAA, dwStateMask) W32_MEMBER(NOTIFYICONDATAA, szInfo)
W32_MEMBER(NOTIFYICONDATAA, uTimeout) W32_MEMBER(NOTIFYICONDATAA, uVersion)
W32_MEMBER(NOTIFYICONDATAA, szInfoTitle) W32_MEMBER(NOTIFYICONDATAA, dwInfoFlags)
W32_MEMBER(NOTIFYICONDATAA, guidItem) W32_MEMBER(NOTIFYICONDATAA, hBalloonIcon)
RECORD_CASE(NOTIFYICONDATAA)
static_assert(sizeof(::NOTIFYICONDATAA) == 508, "the platform's record is 508 bytes");
static_assert(NOTIFYICONDATAA_V1_SIZE == 88, "its first form is 88 bytes");

W32_RECORD_SIZE(SECURITY_ATTRIBUTES) W32_MEMBER(SECURITY_ATTRIBUTES, nLength)
W32_MEMBER(SECURITY_ATTRIBUTES, lpSecurityDescriptor) W32_MEMBER(SECURITY_ATTRIBUTES, bInheritHandle)
RECORD_CASE(SECURITY_ATTRIBUTES)

W32_RECORD_SIZE(STARTUPINFOA) W32_MEMBER(STARTUPINFOA, cb) W32_MEMBER(STARTUPINFOA, lpReserved)
W32_MEMBER(STARTUPINFOA, lpDesktop) W32_MEMBER(STARTUPINFOA, lpTitle) W32_MEMBER(STARTUPINFOA, dwX)
W32_MEMBER(STARTUPINFOA, dwY) W32_MEMBER(STARTUPINFOA, dwXSize) W32_MEMBER(STARTUPINFOA, dwYSize)
W32_MEMBER(STARTUPINFOA, dwXCountChars) W32_MEMBER(STARTUPINFOA, dwYCountChars)
W32_MEMBER(STARTUPINFOA, dwFillAttribute) W32_MEMBER(STARTUPINFOA, dwFlags)
W32_MEMBER(STARTUPINFOA, wShowWindow) W32_MEMBER(STARTUPINFOA, cbReserved2)
W32_MEMBER(STARTUPINFOA, lpReserved2) W32_MEMBER(STARTUPINFOA, hStdInput)
W32_MEMBER(STARTUPINFOA, hStdOutput) W32_MEMBER(STARTUPINFOA, hStdError)
RECORD_CASE(STARTUPINFOA)

W32_RECORD_SIZE(PROCESS_INFORMATION) W32_MEMBER(PROCESS_INFORMATION, hProcess)
W32_MEMBER(PROCESS_INFORMATION, hThread) W32_MEMBER(PROCESS_INFORMATION, dwProcessId)
W32_MEMBER(PROCESS_INFORMATION, dwThreadId)
RECORD_CASE(PROCESS_INFORMATION)

W32_RECORD_SIZE(OVERLAPPED) W32_MEMBER(OVERLAPPED, Internal) W32_MEMBER(OVERLAPPED, InternalHigh)
W32_MEMBER(OVERLAPPED, Offset) W32_MEMBER(OVERLAPPED, OffsetHigh) W32_MEMBER(OVERLAPPED, Pointer)
W32_MEMBER(OVERLAPPED, hEvent)
RECORD_CASE(OVERLAPPED)
}  // namespace records

// Helper macros: each has its cases below (checked at run time, in main).
namespace helpers {
struct LOWORD_checked {};
struct HIWORD_checked {};
struct MAKELONG_checked {};
struct MAKEINTRESOURCEA_checked {};
struct IS_INTRESOURCE_checked {};
}  // namespace helpers

// Everything the generated lists name: a record or helper macro without its cases above
// does not compile.
#define W32_RECORD(name) static_assert(sizeof(records::name##_checked) == 1);
#define W32_FUNCTION_MACRO(name) static_assert(sizeof(helpers::name##_checked) == 1);
#define W32_SCALAR_TYPE(name)                                                              \
  static_assert(SameScalarShape<ours::name, ::name>(), #name ": not the platform's shape"); \
  static_assert(!kLongBased<ours::name>, #name ": long, whose width differs on Linux");
#define W32_FUNCTION_TYPE(name) \
  static_assert(std::is_same_v<proto::name, ::name>, #name ": not the platform's function type");
#define W32_PROTOTYPE(name) \
  static_assert(std::is_same_v<decltype(proto::name), decltype(::name)>, #name ": not the platform's prototype");
#include "platform_check_shapes.inc"

namespace {

int failures = 0;

void Expect(bool same, const char* what) {
  if (same) return;
  std::printf("platform_check: %s differs from the platform\n", what);
  ++failures;
}

uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

int main() {
#define W32_INTEGER_CONSTANT(name)
#define W32_POINTER_CONSTANT(name) Expect(Address(ours::name##_value) == Address(name), #name);
#define W32_CONVENTION_MACRO(name)
#include "platform_check_macros.inc"

  const DWORD_PTR words[] = {0, 1, 0xFFFF, 0x10000, 0x12345678, 0xFFFFFFFF};
  for (DWORD_PTR a : words) {
    Expect(ours::LowordOf(a) == LOWORD(a), "LOWORD");
    Expect(ours::HiwordOf(a) == HIWORD(a), "HIWORD");
    for (DWORD_PTR b : words) {
      Expect(SameValue(ours::MakelongOf(a, b), MAKELONG(a, b)), "MAKELONG");
    }
  }
  static_assert(sizeof(ours::MakelongOf(0, 0)) == sizeof(MAKELONG(0, 0)), "MAKELONG: width");
  const WORD ids[] = {0, 1, 51, 32512, 0xFFFF};
  for (WORD id : ids) {
    Expect(Address(ours::MakeintresourceOf(id)) == Address(MAKEINTRESOURCEA(id)), "MAKEINTRESOURCEA");
  }
  const char name[] = "LAUNCHER";
  const char* names[] = {MAKEINTRESOURCEA(51), MAKEINTRESOURCEA(0xFFFF), name};
  for (const char* n : names) {
    Expect(ours::IsIntresourceOf(n) == static_cast<bool>(IS_INTRESOURCE(n)), "IS_INTRESOURCE");
  }

  if (failures > 0) return 1;
  std::printf("platform_check: the subset's constants, types, records and prototypes are the platform's\n");
  return 0;
}
