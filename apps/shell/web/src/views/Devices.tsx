import { Header } from '../components/Header';

export function Devices(_props: Record<string, unknown>) {
  return <Header title="This device" />;
}
