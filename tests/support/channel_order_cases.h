#pragma once
// "slave.chn_order" values and the camera number each of channels 1 to 4
// reads from them. The endpoint's test and the simulator's test both run
// this table, so that the two can never read one value two ways.

#include <ostream>

namespace quadcam::test {

struct OrderCase {
    const char* name;
    const char* order;
    int cameras[4];  // for channels 1 to 4, as the endpoint writes their settings
};

inline void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

inline constexpr OrderCase kChannelOrderCases[] = {
    {"Identity", "1,2,3,4", {1, 2, 3, 4}},
    {"Swapped", "1,3,2,4", {1, 3, 2, 4}},
    {"SpaceAfterAComma", "1, 3,2,4", {1, 3, 2, 4}},
    {"FourthFieldEndsAtNewline", "4,3,2,1\nrest", {4, 3, 2, 1}},
    {"FifthFieldIsPartOfTheFourth", "1,2,3,4,2", {1, 2, 3, 4}},
    {"MissingFieldsAreZero", "2,1", {2, 1, 0, 0}},
    {"EmptyValueIsAllZero", "", {0, 0, 0, 0}},
    {"EmptyFirstFieldStopsTheScan", ",3,2,4", {0, 0, 0, 0}},
    {"EmptyMiddleFieldStopsTheScan", "1,,2,4", {1, 0, 0, 0}},
    {"NonNumericFieldIsZero", "a,b,3,4", {0, 0, 3, 4}},
    {"SpacesBeforeNumbersAreSkipped", " 2, 3, 4, 1", {2, 3, 4, 1}},
    {"TextAfterANumberIsIgnored", "2x,3 ,1;,4 4", {2, 3, 1, 4}},
    {"NumbersBeyondTheCameras", "9,0,-1,+4", {9, 0, -1, 4}},
    {"FieldOfThirtyOneCharactersFits", "7777777777777777777777777777777,2,3,4", {2147483647, 2, 3, 4}},
    {"OverlongFieldEndsTheScan", "77777777777777777777777777777777,2,3,4", {2147483647, 0, 0, 0}},
};

}  // namespace quadcam::test
