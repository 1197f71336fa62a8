#pragma once
// Demo mode: stable fake names, numbers and avatars in place of a client's contacts, for
// screenshots and recordings. Everything derives from a SHA-256 digest of the normalised phone
// number, so a phone gets the same fakes in every run and on every machine.
//
// The switch is fixed at build time (CMake option CASEBIND_DEMO_MODE, off by default and in every
// release build). With it off, the replacing operations hand their input back unchanged; the
// fake_* functions below always compute the fakes, whatever the switch says.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lexora::demo_mode {

#ifdef CASEBIND_DEMO_MODE
inline constexpr bool ENABLED = true;
#else
inline constexpr bool ENABLED = false;
#endif

inline constexpr int MALE_AVATAR_COUNT = 6;    // male_1.png .. male_6.png
inline constexpr int FEMALE_AVATAR_COUNT = 6;  // female_1.png .. female_6.png

inline constexpr std::string_view OWNER_NAME = "Alex Carter";
inline constexpr std::string_view OWNER_PHONE_DISPLAY = "(415) 555-0142";
inline constexpr std::string_view DEVICE_NAME = "Alex's iPhone";
inline constexpr std::string_view DEVICE_SERIAL = "F2LX9KJ2Q1GH";

// The pools are indexed by position, so their order is part of every fake ever shown.
inline constexpr std::array<std::string_view, 15> FAKE_MALE_FIRST_NAMES = {
    "James",  "Robert", "David",  "Michael", "Daniel",      "William", "Thomas",  "Andrew",
    "Joseph", "Charles", "Christopher", "Matthew", "Anthony", "Richard", "Benjamin"};

inline constexpr std::array<std::string_view, 15> FAKE_FEMALE_FIRST_NAMES = {
    "Maria", "Sarah", "Emily", "Jessica", "Ashley", "Olivia",  "Sophia", "Emma",
    "Isabella", "Mia", "Ava",  "Abigail", "Madison", "Chloe", "Grace"};

inline constexpr std::array<std::string_view, 30> FAKE_LAST_NAMES = {
    "Smith",    "Johnson", "Williams", "Brown",  "Jones",  "Garcia",   "Miller",   "Davis",
    "Rodriguez", "Martinez", "Anderson", "Taylor", "Thomas", "Moore",    "Jackson",  "Martin",
    "Lee",      "Thompson", "White",   "Harris", "Clark",  "Lewis",    "Robinson", "Walker",
    "Young",    "Allen",   "King",     "Wright", "Scott",  "Hill"};

namespace detail {
// The cache and hash key of a phone: its normalised digits, else the text itself (so distinct
// e-mail addresses stay distinct), else "".
std::string key(std::string_view phone);
// The first 8 bytes of the SHA-256 digest of `text`'s UTF-8 bytes, read big-endian.
std::uint64_t stable_hash(std::string_view text);
}  // namespace detail

// "male" or "female"; the one source for the first-name pool and the avatar set.
std::string gender_for_phone(std::string_view phone);

// Switch off: `real_name` unchanged (absent stays absent). Switch on: the phone's fake full name.
std::optional<std::string> name_for_phone(std::string_view phone,
                                          const std::optional<std::string>& real_name = std::nullopt);

// Switch off: `real_phone` unchanged. Switch on: the phone's fake number, "(AAA) MMM-LLLL".
std::string mask_phone_display(std::string_view real_phone);

// The avatar image's file name, e.g. "male_3.png", relative to the demo avatar folder
// (demo_assets/fake_avatars) that the caller provides.
std::string avatar_rel_path_for_phone(std::string_view phone);

// The fakes themselves, independent of the switch (cached for the life of the process).
std::string fake_name_for_phone(std::string_view phone);
std::string fake_phone_display(std::string_view phone);

}  // namespace lexora::demo_mode
