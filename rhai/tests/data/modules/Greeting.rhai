// A module: top-level constants, exported values and functions.
const PREFIX = "Hello";
export const NAME = "greeting";
let counter = 41;
counter += 1;
export counter as answer;
export let shown = "visible";
let hidden = "secret";

fn greet(who) { prefix() + ", " + who }
private fn prefix() { global::PREFIX }

private fn add_impl(n) { this += n; }
export const add = Fn("add_impl");
