import type { ServerResponse } from 'node:http';

export declare const POLICY: string;
export declare function sendPageFile(res: ServerResponse, dist: string, path: string): boolean;
