import "greeting" as g;
fn twice(who) { g::greet(who) + " / " + g::greet(who) }
