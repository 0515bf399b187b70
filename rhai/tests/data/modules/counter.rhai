print("loading counter");
export const VALUE = 7;
