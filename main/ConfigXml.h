#pragma once
// The bounded XML reading lives in common/ so that the game side reads
// Game.xml with the same limits; the start-up code keeps including it here.
#include "common/ConfigXml.h"
