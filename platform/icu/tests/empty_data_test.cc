// This binary links libicuuc.a with the empty data package, as a wheel
// does, and loads the system's shared ICU, data library and all, beside it:
// each copy keeps to its own symbols, and the one without data must answer
// every property the code asks for exactly as the one with it. A new ICU
// call in the code belongs in the comparison below.
#include <dlfcn.h>
#include <unicode/uchar.h>
#include <unicode/udata.h>
#include <unicode/utypes.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The empty package, as ICU's own headers suggest declaring linked-in data.
extern "C" const char U_ICUDATA_ENTRY_POINT[];

namespace {

#define ZORBE_NAME_OF(symbol) ZORBE_NAME_OF_EXPANDED(symbol)
#define ZORBE_NAME_OF_EXPANDED(symbol) #symbol

// The shared ICU of the same version, through its own (versioned) symbols.
// It stays loaded to the end, with the caches it keeps.
struct SharedIcu {
  SharedIcu() {
    void* handle = dlopen("libicuuc.so." ZORBE_NAME_OF(U_ICU_VERSION_MAJOR_NUM), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    has_binary_property = reinterpret_cast<decltype(has_binary_property)>(
        dlsym(handle, ZORBE_NAME_OF(u_hasBinaryProperty)));
    char_type = reinterpret_cast<decltype(char_type)>(dlsym(handle, ZORBE_NAME_OF(u_charType)));
  }

  bool loaded() const { return has_binary_property != nullptr && char_type != nullptr; }

  decltype(&u_hasBinaryProperty) has_binary_property = nullptr;
  decltype(&u_charType) char_type = nullptr;
};

std::string hex(UChar32 c) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

TEST(IcuWithoutData, TheEmptyPackageIsOneIcuAccepts) {
  // The check ICU makes of its linked-in data, before it looks anything up.
  UErrorCode status = U_ZERO_ERROR;
  udata_setAppData("zorbe-empty", U_ICUDATA_ENTRY_POINT, &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
}

TEST(IcuWithoutData, AnswersEveryPropertyInUseAsIcuWithData) {
  SharedIcu shared;
  ASSERT_TRUE(shared.loaded()) << dlerror();
  ASSERT_NE(shared.has_binary_property, &u_hasBinaryProperty);  // two copies, not one

  // Emoji properties come from the data: the system's copy has them and the
  // linked one has nothing to read them from, so the test compares what it
  // means to.
  EXPECT_TRUE(shared.has_binary_property(0x1F600, UCHAR_EMOJI));
  EXPECT_FALSE(u_hasBinaryProperty(0x1F600, UCHAR_EMOJI));

  struct Property {
    UProperty which;
    const char* name;
  };
  const Property binary[] = {{UCHAR_WHITE_SPACE, "White_Space"}, {UCHAR_ALPHABETIC, "Alphabetic"}};
  std::vector<std::string> differing;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    for (const Property& property : binary) {
      if (u_hasBinaryProperty(c, property.which) != shared.has_binary_property(c, property.which)) {
        differing.push_back(hex(c) + " " + property.name);
      }
    }
    if (u_charType(c) != shared.char_type(c)) differing.push_back(hex(c) + " General_Category");
  }
  EXPECT_EQ(differing.size(), 0u) << "the first: " << (differing.empty() ? "" : differing.front());
}

}  // namespace
