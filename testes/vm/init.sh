#!/bin/sh
# /init do convidado: carrega os módulos, sobe o lo, monta a raiz da máquina hospedeira (9p, só
# leitura) e roda nela, por chroot, o roteiro que o hospedeiro deixou em kelvara.execucao.
export PATH=/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec >/dev/console 2>&1 </dev/null
desligar() { sync; poweroff -f; sleep 10; }
falhar() { echo "VM:INIT falha: $*"; desligar; }

while read -r m; do
  # Os aceleradores de CRC que a CPU emulada não tem falham sem mal: há a versão genérica.
  insmod "/lib/modules/$m" 2>/dev/null || true
done < /modulos
ifconfig lo 127.0.0.1 up
execucao=$(sed -n 's/.*kelvara\.execucao=\([^ ]*\).*/\1/p' /proc/cmdline)
[ -n "$execucao" ] || falhar "sem kelvara.execucao na linha do kernel"

mkdir -p /host /dev/shm
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=524288,cache=loose host /host || falhar "9p"
mount -t proc proc /host/proc
mount -o bind /sys /host/sys
mount -o bind /dev /host/dev
mount -t tmpfs tmpfs /host/dev/shm
# O /tmp do convidado é vazio e dele; as pastas do hospedeiro abaixo de /tmp que o roteiro usa (um
# projeto clonado ali, por exemplo) voltam por cima, ligadas à mesma pasta do 9p.
manter=$(sed -n 's/.*kelvara\.manter=\([^ ]*\).*/\1/p' /proc/cmdline)
mkdir -p /tmp_hospedeiro
mount -o bind /host/tmp /tmp_hospedeiro
mount -t tmpfs tmpfs /host/tmp
for p in $(echo "$manter" | tr ':' ' '); do
  r=${p#/tmp/}
  mkdir -p "/host/tmp/$r"
  mount -o bind "/tmp_hospedeiro/$r" "/host/tmp/$r" || falhar "religar $p"
done
mount -t tmpfs tmpfs /host/run
echo "VM:INIT pronto em $(cut -d' ' -f1 /proc/uptime) s"
chroot /host /bin/sh "$execucao"
echo "VM:SAIDA $?"
desligar
