/* The PCI server: present, with no devices. */
#ifndef PLAT_PCI_H
#define PLAT_PCI_H

#ifdef __cplusplus
extern "C" {
#endif

int pci_attach(unsigned flags);   /* a handle >= 0 */
int pci_detach(unsigned handle);

#ifdef __cplusplus
}
#endif

#endif
