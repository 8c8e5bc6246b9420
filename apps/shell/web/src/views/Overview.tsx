import type { FrameProps } from '../app/frame';

export function Overview({ frame }: { frame: FrameProps }) {
  return (
    <h1 data-screen-title tabIndex={-1}>
      {frame.derived.running ? 'You’re protected' : 'Protection is off'}
    </h1>
  );
}
