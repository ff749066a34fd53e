// Loaded before the unit tests (node --import): the page's source reads the
// values it shares with the back end from names that the build writes in;
// unbuilt, it finds them on the global scope.
import { readBuildValues } from "../../build-values.mjs";

Object.assign(globalThis, readBuildValues());
