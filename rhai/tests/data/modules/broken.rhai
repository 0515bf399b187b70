fn ok() { 1 }
let x = ;
