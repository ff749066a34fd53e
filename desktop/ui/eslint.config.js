// The page's checker: `npm run lint`. The page runs in the web view and knows only the
// browser's names; the build and the unit tests run under node; the browser tests run under
// node and hand functions to the page, so they know both.
import js from "@eslint/js";
import globals from "globals";

export default [
  { ignores: ["dist/"] },
  js.configs.recommended,
  {
    languageOptions: { ecmaVersion: "latest", sourceType: "module" },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    // Beyond the recommended set: faults that pass a quick read. A loose comparison, a loop
    // that cannot end, a "${name}" in plain quotes, a name used before its declaration ran;
    // code made from a text, which the window's content security policy refuses anyway.
    rules: {
      "array-callback-return": "error",
      eqeqeq: "error",
      "no-implicit-globals": "error",
      "no-eval": "error",
      "no-implied-eval": "error",
      "no-new-func": "error",
      "no-self-compare": "error",
      "no-template-curly-in-string": "error",
      "no-unmodified-loop-condition": "error",
      "no-unreachable-loop": "error",
      "no-use-before-define": ["error", { functions: false, classes: true, variables: true }],
      "prefer-const": "error",
    },
  },
  // The build writes the values the page shares with the back end in place of their names
  // (build-values.mjs).
  {
    files: ["src/**/*.js"],
    languageOptions: {
      globals: {
        ...globals.browser,
        __APP_VERSION__: "readonly",
        __DEFAULT_BROKER_URL__: "readonly",
        __DEFAULT_MTU__: "readonly",
        __MIN_MTU__: "readonly",
        __MAX_MTU__: "readonly",
      },
    },
  },
  { files: ["*.js", "*.mjs", "tests/unit/**/*.js"], languageOptions: { globals: globals.node } },
  { files: ["tests/browser/**/*.js"], languageOptions: { globals: { ...globals.node, ...globals.browser } } },
];
