// The world's outlines in map units: the land of every country and the borders between them.

export { borders, land } from "virtual:world-outlines";
export { project } from "./projection";
