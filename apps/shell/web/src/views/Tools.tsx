import { Header } from '../components/Header';

export function Tools(_props: Record<string, unknown>) {
  return <Header title="Connected AI tools" />;
}
