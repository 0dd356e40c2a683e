// movira-player: plays a URL or a file in an X11 window with libMovira.
#include "PlayerApp.h"
#include "PlayerOptions.h"

int main(int argc, char **argv)
{
    int status = 0;
    auto options = movira::player::PlayerOptions::Parse(argc, argv, status);
    if (!options) return status;
    movira::player::PlayerApp app(std::move(*options));
    return app.Run();
}
