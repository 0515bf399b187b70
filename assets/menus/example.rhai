// An example menu written as a Rhai script.
//
// Rename this file to main.rhai to replace the built-in main menu with it
// (a menu named by [bbs] main_menu in kestrove.toml still comes first), or
// call it from another menu with the action "menu:example" (in a script:
// run("menu:example")). show("NAME") looks for the screen in the screens
// folder, then in the theme's screens, then in the text folder, and gives
// false when there is none. run("ACTION") gives false when the call is to
// end (the caller logged off somewhere), so the script stops then too.

loop {
    cls();
    if !show("menu/example") {
        println("\x01n\x01h\x01cExample menu\x01n");
        println("\x01h\x01wN\x01n\x01c New messages   \x01h\x01wX\x01n\x01c Doors   \x01h\x01wF\x01n\x01c Files   \x01h\x01wO\x01n\x01c Log off");
    }
    print("\r\n\x01n\x01cYour choice: \x01h\x01w");
    let key = getkey();
    println(key);
    if key == "N" {
        if !run("newscan") { break; }
    } else if key == "X" {
        if !run("doors") { break; }
    } else if key == "F" {
        if !run("files") { break; }
    } else if key == "O" {
        if yes_no("Log off now", true) {
            run("logoff");
            break;
        }
    }
}
