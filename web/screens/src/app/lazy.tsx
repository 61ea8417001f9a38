// Screens the first one does not show, in chunks of their own that load the
// first time they are shown, so the first screen paints sooner.
import { lazy, Suspense, type ComponentType, type ReactNode } from 'react';

// One named export of a module, as a component that loads it on first render.
export function lazyNamed<M, K extends keyof M>(load: () => Promise<M>, name: K): M[K] {
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  return lazy(async () => ({ default: (await load())[name] as ComponentType<any> })) as M[K];
}

// What shows while a screen's chunk loads: nothing for the blink it takes.
export function Loading({ children }: { children: ReactNode }) {
  return <Suspense fallback={null}>{children}</Suspense>;
}
