import type { BuildOptions } from 'esbuild';

export declare const bundleOptions: Readonly<BuildOptions>;
export declare const buildSettingNames: readonly string[];
export declare function settingsDefine(settings: Record<string, string>): Record<string, string>;
export declare function reactDomBuild(name: string): string;
