#pragma once
// The current local time as "[YYYY-MM-DD hh:mm:ss:mmm]", in a buffer of the
// calling thread that stays valid until that thread calls again.
const char *GetTimeStampString();
