import type { BuildOptions } from 'esbuild';

export declare const bundleOptions: Readonly<BuildOptions>;
