import type { BuildOptions, Plugin } from 'esbuild';

export declare const bundleOptions: Readonly<BuildOptions> & { plugins: Plugin[] };
export declare const buildSettingNames: readonly string[];
export declare function settingsDefine(settings: Record<string, string>): Record<string, string>;
export declare function reactDomBuild(name: string): string;
export declare const PAGE_ENTRY: string;
export declare const SCREENS_ENTRY: string;
export declare function screensApart(screensFile: string): Plugin;
