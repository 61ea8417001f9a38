import { installFrame } from './isolation-frame';

installFrame();
