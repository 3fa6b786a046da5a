// Which leg of a relay pair a leg is: the value is the leg's index inside its pair, the text its
// name in trace lines and notifications.
#pragma once

#include <QString>

enum class LegSide : int { ASide = 0, BSide = 1 };

inline QString legSideText(LegSide side) {
    return side == LegSide::BSide ? QStringLiteral("B-SIDE") : QStringLiteral("A-SIDE");
}

// The side of the leg whose index a notification carries.
inline LegSide legSideOf(int index) {
    return index == int(LegSide::BSide) ? LegSide::BSide : LegSide::ASide;
}
