#pragma once
// The end-to-end harness: a real X11 window, a player session driven through
// the public header, and the media and checks the tests share.
#include "MediaChecks.h"
#include "PlayerSession.h"
#include "TestWindow.h"
