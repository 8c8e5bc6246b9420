import { Header } from '../components/Header';

export function About(_props: Record<string, unknown>) {
  return <Header title="About" />;
}
