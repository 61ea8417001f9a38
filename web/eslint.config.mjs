// The one lint configuration of the TypeScript and JavaScript sources: the
// web application (sdk, engine, screens, platform, the confidential engine's
// bindings), the TypeScript of testing/ and the scripts. Formatting is
// prettier's alone (eslint-config-prettier turns off every rule it owns).
// Run from the repository root, as scripts/lint does:
//   web/node_modules/.bin/eslint -c web/eslint.config.mjs web testing scripts
import prettier from 'eslint-config-prettier';
import tseslint from 'typescript-eslint';

export default tseslint.config(
  {
    ignores: ['**/node_modules/**', 'web/dist/**', 'web/conf-engine/pkg/**', 'build/**', '**/*.d.ts', '**/*.d.mts'],
  },
  {
    // The web application's files, and the other folders' TypeScript and scripts.
    files: ['web/**/*.{ts,tsx,mts,mjs,js}', 'testing/**/*.{ts,tsx,mts,mjs}', 'scripts/**/*.mjs'],
    extends: [...tseslint.configs.recommended, prettier],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
    },
    rules: {
      // The core rules that catch faults the compiler lets through.
      'no-cond-assign': 'error',
      'no-control-regex': 'error',
      'no-dupe-else-if': 'error',
      'no-fallthrough': 'error',
      'no-self-assign': 'error',
      'no-self-compare': 'error',
      'no-sparse-arrays': 'error',
      'no-unreachable': 'error',
      'no-unsafe-finally': 'error',
      'no-unsafe-negation': 'error',
      'no-useless-catch': 'error',
      'no-async-promise-executor': 'error',
      'no-constant-binary-expression': 'error',
      'no-unused-private-class-members': 'error',
      'require-yield': 'error',
      'use-isnan': 'error',
      'valid-typeof': 'error',
      // An argument or a destructured member the code names to say what it
      // leaves out (`_event`, `{ env: _env, ...rest }`) is deliberate.
      '@typescript-eslint/no-unused-vars': [
        'error',
        {
          argsIgnorePattern: '^_',
          varsIgnorePattern: '^_',
          destructuredArrayIgnorePattern: '^_',
          ignoreRestSiblings: true,
        },
      ],
      // A variable a closure reads before its one later assignment (a test
      // stand-in's answer that the test changes) cannot be a const.
      'prefer-const': ['error', { ignoreReadBeforeAssign: true }],
    },
  },
  {
    // Tests read the published vectors' JSON loosely, field by field.
    files: ['web/*/test/**', 'web/sdk/test/**'],
    rules: { '@typescript-eslint/no-explicit-any': 'off' },
  },
);
