import { Header } from '../components/Header';

export function Help(_props: Record<string, unknown>) {
  return <Header title="HTTPS inspection" />;
}
